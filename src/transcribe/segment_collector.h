// Turning recognition results into segment records.
#ifndef ORVO_TRANSCRIBE_SEGMENT_COLLECTOR_H_
#define ORVO_TRANSCRIBE_SEGMENT_COLLECTOR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/speech_engine.h"
#include "engine/status.h"
#include "output/json_writer.h"

namespace orvo {

// One kept result: the segment object {start, end, text} and its text.
struct CollectedSegment {
  Record segment;
  std::string text;
};

// Rounds to `places` decimal places, halves away from zero.
double roundToPlaces(double value, int places);

// Trims the whitespace-and-newline set from both ends and drops a single
// U+0020 directly before a closing mark (，。！？；：、）》】」』).
std::string cleanTranscriptText(std::string_view text);

// Reads the transcriber's results until the stream ends, writing one segment
// record per final, non-empty result as it arrives. Returns the kept
// segments in arrival order, or the stream's error.
StatusOr<std::vector<CollectedSegment>> collectSegments(
    const std::shared_ptr<SpeechTranscriber>& transcriber,
    double totalDurationSeconds, JsonLineWriter& out);

}  // namespace orvo

#endif  // ORVO_TRANSCRIBE_SEGMENT_COLLECTOR_H_
