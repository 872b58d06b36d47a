// The host services the callback answers once a controller granted them: time info per the
// plug-in's mask, the transport moving on, capability answers, the process level, MIDI kept from
// a process call, and parameter changes from many threads at once without loss or reordering.
#include "vst2/host_services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vst2/host_callback.hpp"

namespace orvane {
namespace {

std::intptr_t call(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0,
                   void* ptr = nullptr, float opt = 0.0f) {
  return host_callback(nullptr, opcode, index, value, ptr, opt);
}

// Each test grants what it needs and leaves nothing granted.
class HostServicesTest : public ::testing::Test {
 protected:
  void TearDown() override { grant(HostFeatures{}, 0, 48000); }
};

TEST_F(HostServicesTest, TimeInfoHasWhatTheMaskAsksForAndFlagsWhatIsValid) {
  TransportState t;
  t.sample_position = 36000;  // 0.75 s at 48 kHz: 1.5 beats at 120 per minute
  t.numerator = 3;
  t.denominator = 8;  // bars of 1.5 quarter notes
  t.playing = true;
  t.looping = true;
  t.loop_start_ppq = 1;
  t.loop_end_ppq = 2;
  struct Case {
    std::int32_t mask;
    std::int32_t flags;
  };
  const std::int32_t state = vst2::kVstTransportPlaying | vst2::kVstTransportCycleActive;
  for (const Case& c : {Case{0, state}, Case{vst2::kVstPpqPosValid, state | vst2::kVstPpqPosValid},
                        Case{vst2::kVstBarsValid | vst2::kVstTimeSigValid,
                             state | vst2::kVstBarsValid | vst2::kVstTimeSigValid},
                        Case{vst2::kVstSmpteValid, state}}) {
    SCOPED_TRACE(c.mask);
    vst2::TimeInfo info;
    std::memset(&info, 0xAB, sizeof info);
    fill_time_info(t, 48000, c.mask, false, info);
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(info.samplePos, 36000);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.ppqPos, (c.mask & vst2::kVstPpqPosValid) ? 1.5 : 0.0);
    EXPECT_EQ(info.barStartPos, (c.mask & vst2::kVstBarsValid) ? 1.5 : 0.0);
    EXPECT_EQ(info.timeSigDenominator, (c.mask & vst2::kVstTimeSigValid) ? 8 : 0);
    EXPECT_EQ(info.tempo, 0.0);  // not asked for
  }
  vst2::TimeInfo info;
  fill_time_info(t, 48000, vst2::kVstClockValid | vst2::kVstCyclePosValid, true, info);
  EXPECT_EQ(info.flags & vst2::kVstTransportChanged, vst2::kVstTransportChanged);
  EXPECT_EQ(info.samplesToNextClock, 0);  // 1.5 beats lies on a MIDI clock
  EXPECT_EQ(info.cycleStartPos, 1.0);
  EXPECT_EQ(info.cycleEndPos, 2.0);
}

TEST_F(HostServicesTest, TheTransportMovesOnOnlyWhilePlaying) {
  TransportState t;
  t.ppq_position = 4;
  t.ppq_given = true;
  t.bar_given = true;
  EXPECT_EQ(advanced(t, 48000, 512).sample_position, 0);
  t.playing = true;
  const TransportState next = advanced(t, 48000, 24000);
  EXPECT_EQ(next.sample_position, 24000);
  EXPECT_EQ(next.ppq_position, 5);  // half a second at 120 per minute
  EXPECT_FALSE(next.bar_given);
}

TEST_F(HostServicesTest, AnswersOnlyWhatWasGranted) {
  char time_info[] = "sendVstTimeInfo";
  char receive[] = "receiveVstMidiEvent";
  char window[] = "sizeWindow";
  char unknown[] = "plugAsChannelInsert";
  grant(HostFeatures{.latency = true}, 4, 48000);
  EXPECT_EQ(call(vst2::audioMasterCanDo, 0, 0, time_info), 0);
  EXPECT_EQ(call(vst2::audioMasterCanDo, 0, 0, window), 1);
  EXPECT_EQ(call(vst2::audioMasterGetTime, 0, 0xFFFF), 0);
  EXPECT_EQ(call(vst2::audioMasterGetCurrentProcessLevel), 0);
  EXPECT_EQ(call(vst2::audioMasterIOChanged), 1);
  grant(HostFeatures{.transport = true, .plugin_events = true}, 4, 48000);
  EXPECT_EQ(call(vst2::audioMasterCanDo, 0, 0, time_info), 1);
  EXPECT_EQ(call(vst2::audioMasterCanDo, 0, 0, receive), 1);
  EXPECT_EQ(call(vst2::audioMasterCanDo, 0, 0, unknown), 0);
  EXPECT_EQ(call(vst2::audioMasterCanDo), 0);  // no name
  EXPECT_EQ(call(vst2::audioMasterIOChanged), 0);
  EXPECT_EQ(call(vst2::audioMasterGetCurrentProcessLevel), vst2::kVstProcessLevelUser);
  std::vector<vst2::MidiEvent> kept;
  {
    const ProcessCall inside(kept);
    EXPECT_EQ(call(vst2::audioMasterGetCurrentProcessLevel), vst2::kVstProcessLevelRealtime);
  }
  const auto* info = reinterpret_cast<const vst2::TimeInfo*>(call(vst2::audioMasterGetTime, 0, 0));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->sampleRate, 48000);
  grant(HostFeatures{.transport = true, .offline = true}, 4, 48000);
  EXPECT_EQ(call(vst2::audioMasterGetCurrentProcessLevel), vst2::kVstProcessLevelOffline);
}

TEST_F(HostServicesTest, MidiSentDuringAProcessCallIsKeptWithinItsRoom) {
  grant(HostFeatures{.plugin_events = true}, 0, 48000);
  std::vector<vst2::MidiEvent> events(3);
  events[0].type = vst2::kVstMidiType;
  events[1].type = vst2::kVstSysExType;  // not a MIDI message: dropped
  events[2].type = vst2::kVstMidiType;
  events[2].deltaFrames = 7;
  struct List {
    std::int32_t num_events;
    std::intptr_t reserved;
    vst2::MidiEvent* events[3];
  } list{3, 0, {&events[0], &events[1], &events[2]}};
  std::vector<vst2::MidiEvent> kept;
  kept.reserve(1);
  EXPECT_EQ(call(vst2::audioMasterProcessEvents, 0, 0, &list), 0);  // outside a process call
  {
    ProcessCall inside(kept);
    EXPECT_EQ(call(vst2::audioMasterProcessEvents, 0, 0, &list), 1);
    EXPECT_EQ(inside.dropped(), 2u);  // the system exclusive one, and one beyond the room
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].deltaFrames, 0);
}

TEST_F(HostServicesTest, ChangesFromManyThreadsArriveEachInItsThreadsOrder) {
  constexpr int THREADS = 4;
  constexpr int EACH = 20000;
  grant(HostFeatures{.plugin_events = true}, THREADS, 48000);
  std::atomic<int> running{THREADS};
  std::vector<std::jthread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &running] {
      for (int k = 1; k <= EACH; ++k) {
        call(vst2::audioMasterAutomate, t, 0, nullptr, static_cast<float>(k));
      }
      running.fetch_sub(1);
    });
  }
  std::vector<int> last(THREADS, 0);
  std::vector<PluginChange> taken;
  taken.reserve(CHANGE_QUEUE_CAPACITY);
  std::uint64_t dropped = 0;
  int received = 0;
  int skipped = 0;
  while (received < THREADS * EACH) {
    const bool done = running.load() == 0;
    taken.clear();
    const TakenChanges got = take_changes(taken);
    dropped += got.dropped;
    for (const PluginChange& change : taken) {
      ASSERT_EQ(change.kind, PluginChange::Kind::value);
      // A full queue drops (a gap here); what arrives keeps its thread's order either way.
      ASSERT_GT(static_cast<int>(change.value), last[change.index]) << change.index;
      skipped += static_cast<int>(change.value) - last[change.index] - 1;
      last[change.index] = static_cast<int>(change.value);
    }
    received += static_cast<int>(got.count);
    if (done && got.count == 0) break;
  }
  for (int t = 0; t < THREADS; ++t) skipped += EACH - last[t];
  // Every change arrived or was counted as dropped, and the gaps are exactly the drops.
  EXPECT_EQ(received + static_cast<int>(dropped), THREADS * EACH);
  EXPECT_EQ(skipped, static_cast<int>(dropped));
  // Out of range or not finite: never queued.
  call(vst2::audioMasterAutomate, THREADS, 0, nullptr, 0.5f);
  call(vst2::audioMasterAutomate, -1, 0, nullptr, 0.5f);
  call(vst2::audioMasterAutomate, 0, 0, nullptr, std::numeric_limits<float>::quiet_NaN());
  taken.clear();
  EXPECT_EQ(take_changes(taken).count, 0u);
}

}  // namespace
}  // namespace orvane
