// orvane_vst2._native: the compiled half of the orvane_vst2 package.
#include "native.hpp"

PYBIND11_MODULE(_native, module) {
  module.doc() =
      "The host library and the render engine of orvane_vst2; use the orvane_vst2 package.";
  orvane::python::bind_plugin(module);
  orvane::python::bind_render(module);
  orvane::python::bind_preset(module);
}
