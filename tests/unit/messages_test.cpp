#include "core/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

namespace orvane {
namespace {

Request request_of(std::string_view control, std::vector<std::uint8_t> payload = {}) {
  auto parsed = json::parse(control);
  EXPECT_TRUE(parsed) << control;
  return Request{std::move(*parsed->if_object()), std::move(payload), std::nullopt};
}

void expect_same_decoding(const schema::ProcessRequest& a, const schema::ProcessRequest& b) {
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.non_finite_input, b.non_finite_input);
  EXPECT_EQ(a.non_finite_input_error, b.non_finite_input_error);
  EXPECT_EQ(a.has_updates, b.has_updates);
  EXPECT_EQ(a.updates.size(), b.updates.size());
  EXPECT_EQ(a.updates_error, b.updates_error);
  EXPECT_EQ(a.transport.has_value(), b.transport.has_value());
  EXPECT_EQ(a.transport_error, b.transport_error);
  EXPECT_EQ(a.midi.size(), b.midi.size());
  EXPECT_EQ(a.midi_error, b.midi_error);
  EXPECT_EQ(a.parameter_metadata, b.parameter_metadata);
}

// A plain block's request read from its text alone makes what its JSON tree makes: the same
// envelope, the same outcome of the checks with and without a session and audio, with no
// extension granted and with them, and the same decoded request, into one kept from a block
// that had every member. Texts a byte away from the
// plain one are parsed whole.
TEST(PlainBlockText, ReadsExactlyWhatTheTreeMakesOfTheText) {
  constexpr char NUL_AFTER[] = "{\"frames\":64,\"id\":9,\"op\":\"process\",\"version\":1}\0";
  struct Case {
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {R"({"frames":64,"id":9,"op":"process","version":1})", true},
      {R"({"frames":0,"id":0,"op":"process","version":1})", true},
      {R"({"frames":9999999999999999999,"id":1000000000000000000,"op":"process","version":1})",
       true},
      {R"({"frames":18446744073709551615,"id":9,"op":"process","version":1})", false},
      {R"({"frames":064,"id":9,"op":"process","version":1})", false},
      {R"({"frames":64.0,"id":9,"op":"process","version":1})", false},
      {R"({"frames":64e0,"id":9,"op":"process","version":1})", false},
      {R"({"frames":-1,"id":9,"op":"process","version":1})", false},
      {R"({"frames":64,"id":9,"op":"process","version":2})", false},
      {R"({"frames":64,"id":9,"op":"process","version":01})", false},
      {R"({"frames":64,"id":9,"op":"close","version":1})", false},
      {R"({"frames":64,"id":9,"op":"processes","version":1})", false},
      {R"({"frames":64,"id":9,"op":"process","version":1} )", false},
      {R"({"frames": 64,"id":9,"op":"process","version":1})", false},
      {R"({"id":9,"frames":64,"op":"process","version":1})", false},
      {R"({"frames":64,"id":9,"id":10,"op":"process","version":1})", false},
      {R"({"frames":64,"id":9,"op":"process","parameters":[],"version":1})", false},
      {R"({"frames":64,"id":9,"op":"process","version":1,"midi":[]})", false},
      {R"({"fr\u0061mes":64,"id":9,"op":"process","version":1})", false},
      {R"({"frames":64,"id":9,"op":"process","version":1)", false},
      {R"({"frames":64,"id":9,"op":"process","version":1}})", false},
      {std::string(NUL_AFTER, sizeof NUL_AFTER - 1), false},
  };
  schema::ExtensionSet every;
  for (auto extension : {schema::Extension::recoverable_errors, schema::Extension::transport}) {
    every.add(extension);
  }
  const auto rich = json::parse(
      R"({"frames":8,"midi":[[0,144,60,100]],"non_finite_input":"replace",)"
      R"("parameter_metadata":true,"parameters":[[0,0.5]],"transport":{"tempo":90}})");
  ASSERT_TRUE(rich);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plain = schema::PlainBlockText::parse(c.text);
    ASSERT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    const auto tree = json::parse(c.text);
    ASSERT_TRUE(tree);
    for (const schema::ExtensionSet granted : {schema::ExtensionSet{}, every}) {
      for (const bool session : {false, true}) {
        for (const bool audio : {false, true}) {
          const std::vector<std::uint8_t> payload(audio ? 4 : 0, 0);
          const Request from_tree{*tree->if_object(), payload, std::nullopt};
          const Request from_text{{}, payload, plain};
          const auto a = check_request(from_tree, session, granted);
          const auto b = check_request(from_text, session, granted);
          ASSERT_EQ(a.has_value(), b.has_value()) << session << audio;
          if (a) {
            EXPECT_EQ(a->id, b->id);
            EXPECT_EQ(a->operation, b->operation);
            EXPECT_EQ(a->name, b->name);
          } else {
            EXPECT_EQ(a.error().text, b.error().text);
            EXPECT_EQ(a.error().id, b.error().id);
          }
        }
      }
      schema::ProcessRequest from_tree;
      schema::ProcessRequest from_text;
      schema::ProcessRequest::decode(*rich->if_object(), every, from_tree);
      schema::ProcessRequest::decode(*rich->if_object(), every, from_text);
      schema::ProcessRequest::decode(*tree->if_object(), granted, from_tree);
      schema::ProcessRequest::decode(plain->frames, from_text);
      expect_same_decoding(from_tree, from_text);
      EXPECT_EQ(from_text.frames, plain->frames);
    }
  }
}

// The reader takes the shortcut for a plain block's text and parses any other whole.
TEST(PlainBlockText, TheReaderHandsOverAPlainBlockWithoutItsTree) {
  for (const std::string_view text : {R"({"frames":64,"id":9,"op":"process","version":1})",
                                      R"({"frames":64,"id":9,"op":"process","version":1,"x":0})"}) {
    const std::vector<std::uint8_t> bytes = [&] {
      std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(text.size()), 0, 0, 0, 1, 0, 0, 0};
      out.insert(out.end(), text.begin(), text.end());
      out.push_back(7);
      return out;
    }();
    struct Source final : ByteSource {
      std::vector<std::uint8_t> bytes;
      std::size_t at = 0;
      std::expected<std::size_t, std::string> read_some(std::uint8_t* data,
                                                        std::size_t size) override {
        const std::size_t count = std::min(size, bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, data);
        at += count;
        return count;
      }
    } source;
    source.bytes = bytes;
    BufferedReader reader(source);
    ReaderMessage message = receive(reader);
    const Request* request = std::get_if<Request>(&message);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->payload, std::vector<std::uint8_t>{7});
    const bool plain = text.find("\"x\"") == std::string_view::npos;
    EXPECT_EQ(request->plain.has_value(), plain) << text;
    EXPECT_EQ(request->control.empty(), plain) << text;
    const auto checked = check_request(*request, true);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->id, 9u);
    EXPECT_EQ(checked->operation, Operation::process);
  }
}

TEST(CheckRequest, EnvelopeChecksRunInTheirOrder) {
  struct Case {
    const char* control;
    bool payload;
    bool session;
    const char* error;  // nullptr: accepted
    bool id_kept;
  };
  const Case cases[] = {
      {R"({"version":1,"op":"close"})", false, false, "Invalid VST2 worker request ID", false},
      {R"({"id":-1,"version":1,"op":"close"})", false, false, "Invalid VST2 worker request ID",
       false},
      {R"({"id":7.0,"version":1,"op":"close"})", false, false, "Invalid VST2 worker request ID",
       false},
      {R"({"id":"7","version":2,"op":5})", false, false, "Invalid VST2 worker request ID", false},
      {R"({"id":7,"version":2,"op":"close"})", false, false, "Invalid VST2 worker protocol version",
       true},
      {R"({"id":7,"version":"1","op":"close"})", false, false,
       "Invalid VST2 worker protocol version", true},
      {R"({"id":7,"version":1.0,"op":"close"})", false, false,
       "Invalid VST2 worker protocol version", true},
      {R"({"id":7,"version":1,"op":5})", true, false, "Missing VST2 worker operation", true},
      {R"({"id":7,"version":1})", false, true, "Missing VST2 worker operation", true},
      {R"({"id":7,"version":1,"op":"parameters"})", true, true,
       "Only process requests accept audio payloads", true},
      {R"({"id":7,"version":1,"op":"nonsense"})", true, false,
       "Only process requests accept audio payloads", true},
      {R"({"id":7,"version":1,"op":"open"})", true, false,
       "Only process requests accept audio payloads", true},
      {R"({"id":2,"version":1,"op":"open"})", false, true, "Worker already owns a plug-in", true},
      {R"({"id":7,"version":1,"op":"close"})", false, false, "Worker must be opened first", true},
      {R"({"id":7,"version":1,"op":"nonsense"})", false, false, "Worker must be opened first",
       true},
      {R"({"id":7,"version":1,"op":"process"})", true, false, "Worker must be opened first", true},
      {R"({"id":7,"version":1,"op":"diagnostics"})", false, true, "Unknown VST2 worker operation",
       true},
      {R"({"id":7,"version":1,"op":"Close"})", false, true, "Unknown VST2 worker operation", true},
      {R"({"id":7,"version":1,"op":"open"})", false, false, nullptr, true},
      {R"({"id":18446744073709551615,"version":1,"op":"close"})", false, true, nullptr, true},
      {R"({"id":7,"version":1,"op":"process"})", true, true, nullptr, true},
      {R"({"id":7,"version":1,"op":"process"})", false, true, nullptr, true},
      {R"({"id":7,"version":1,"op":"hide_editor","extra":[1]})", false, true, nullptr, true},
  };
  for (const Case& c : cases) {
    Request request = request_of(
        c.control, c.payload ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{});
    auto checked = check_request(request, c.session);
    SCOPED_TRACE(c.control);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text, c.error);
    EXPECT_EQ(checked.error().id.has_value(), c.id_kept);
  }
}

TEST(CheckRequest, NamesEveryOperation) {
  const std::pair<const char*, Operation> names[] = {
      {"close", Operation::close},
      {"process", Operation::process},
      {"parameters", Operation::parameters},
      {"set_parameter", Operation::set_parameter},
      {"save_state", Operation::save_state},
      {"load_state", Operation::load_state},
      {"toggle_editor", Operation::toggle_editor},
      {"hide_editor", Operation::hide_editor},
  };
  for (auto [name, operation] : names) {
    Request request = request_of(std::string(R"({"id":1,"version":1,"op":")") + name + "\"}");
    auto checked = check_request(request, true);
    ASSERT_TRUE(checked) << name;
    EXPECT_EQ(checked->operation, operation);
    EXPECT_EQ(checked->id, 1u);
  }
}

TEST(Replies, AreWrittenWithSortedKeys) {
  EXPECT_EQ(json::to_string(success_reply(3, json::Object{})),
            R"({"id":3,"ok":true,"result":{},"version":1})");
  json::Object diagnostics{{"architecture", "x86_64"}};
  EXPECT_EQ(
      json::to_string(error_reply(2, "Worker already owns a plug-in", &diagnostics)),
      R"({"diagnostics":{"architecture":"x86_64"},"error":"Worker already owns a plug-in","id":2,"ok":false,"version":1})");
  EXPECT_EQ(json::to_string(error_reply(std::nullopt, "failed to fill whole buffer", nullptr)),
            R"({"error":"failed to fill whole buffer","id":null,"ok":false,"version":1})");
}

// Every process reply, written straight from its numbers or encoded, is byte for byte what the
// JSON writer writes for the encoder's reply, whatever replies went through the same
// ProcessReplies before it: a plain reply after one with added members carries none of them,
// and one with added members after a plain one all of its own.
TEST(ProcessReplies, EachReplyIsWhatTheEncoderWrites) {
  struct Case {
    std::uint64_t id;
    double seconds;
    std::uint64_t frames, channels;
    const char* added;
  };
  const Case cases[] = {
      {2, 1.25e-6, 64, 2, "{}"},
      {3, 0.0, 1, 2, "{}"},
      {4, 3.5e-5, 64, 2, R"({"parameter_info":{"display":"0.5","index":0,"name":"P0"}})"},
      {5, 2e-6, 64, 2, "{}"},
      {6, 1e-6, 32, 2, R"({"replaced_samples":0})"},
      {7, 1e-6, 32, 2, R"({"replaced_samples":3})"},
      {8, 0.123456789012345678, 8192, 1, "{}"},
      {9, 1e-6, 64, 2, R"({"midi_out":[[0,144,60,100],[63,128,60,0]]})"},
      {10, 1e-6, 64, 2, R"({"midi_out_dropped":5})"},
      {11, 1e-6, 64, 2, R"({"latency_frames":480})"},
      {12, 1e-6, 64, 2, R"({"parameter_changes":[{"index":1,"kind":"begin"}]})"},
      {13, 1e-6, 64, 2, R"({"parameter_changes_dropped":1})"},
      {14, 7e-3, 17, 0, "{}"},
      {15, 1e-6, 64, 2,
       R"({"latency_frames":0,"midi_out":[[1,144,1,1]],"parameter_changes":[],)"
       R"("parameter_info":null,"replaced_samples":1})"},
      {UINT64_MAX, 1e300, 1, 32, "{}"},
      {0, 5e-324, 64, 2, "{}"},
      {16, 123456.0, UINT64_MAX, UINT64_MAX, "{}"},
      {17, 1e21, 0, 0, "{}"},
      {18, 1e-7, 64, 2, "{}"},
      {19, 100.0, 64, 2, "{}"},
      {20, -0.0, 64, 2, "{}"},
      {21, std::numeric_limits<double>::infinity(), 64, 2, "{}"},
      {22, std::numeric_limits<double>::quiet_NaN(), 64, 2, "{}"},
  };
  auto reply_of = [](const Case& c) {
    return schema::ProcessReply{c.seconds, c.frames, c.channels,
                                *json::parse(c.added)->if_object()};
  };
  for (int round = 0; round < 2; ++round) {
    ProcessReplies replies;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.id) + " " + c.added);
      const std::string expected = json::to_string(success_reply(c.id, reply_of(c).encode()));
      EXPECT_EQ(replies.text(c.id, reply_of(c)), expected);
    }
  }
  ProcessReplies replies;
  EXPECT_EQ(replies.text(1, schema::ProcessReply{0.5, 64, 2, {}}),
            R"({"id":1,"ok":true,"result":{"channels":2,"frames":64,"process_seconds":0.5},)"
            R"("version":1})");
}


TEST(MetadataCursor, RotatesThroughParametersAfterAnUpdate) {
  const json::Object with_updates =
      *json::parse(R"({"parameter_metadata":true,"parameters":[[0,0.5]]})")->if_object();
  const json::Object asking = *json::parse(R"({"parameter_metadata":true})")->if_object();
  const json::Object not_asking =
      *json::parse(R"({"parameter_metadata":1,"parameters":[[0,1]]})")->if_object();
  const json::Object empty_updates =
      *json::parse(R"({"parameter_metadata":true,"parameters":[]})")->if_object();

  MetadataCursor cursor;
  EXPECT_EQ(cursor.next(asking, 3), std::nullopt) << "nothing before the first update";
  EXPECT_EQ(cursor.next(not_asking, 3), std::nullopt);
  EXPECT_EQ(cursor.next(asking, 3), std::nullopt) << "a non-true flag leaves the cursor alone";
  EXPECT_EQ(cursor.next(with_updates, 3), 0u);
  EXPECT_EQ(cursor.next(asking, 3), 1u);
  EXPECT_EQ(cursor.next(empty_updates, 3), 2u) << "an empty update list does not restart";
  EXPECT_EQ(cursor.next(asking, 3), std::nullopt);
  EXPECT_EQ(cursor.next(asking, 3), std::nullopt);
  EXPECT_EQ(cursor.next(with_updates, 3), 0u);
  EXPECT_EQ(cursor.next(with_updates, 3), 0u);

  MetadataCursor none;
  EXPECT_EQ(none.next(with_updates, 0), std::nullopt);
}

}  // namespace
}  // namespace orvane
