// The records the tool writes whose every field a test knows in advance,
// as JSON values to compare parsed output lines with.
#ifndef ORVO_TESTS_SUPPORT_RECORDS_H_
#define ORVO_TESTS_SUPPORT_RECORDS_H_

#include <string>

#include <nlohmann/json.hpp>

namespace orvo::testing {

// {"type":"status","stage":"preparing",...} for `locale`.
nlohmann::json preparingRecord(const std::string& locale);
// The opening downloading_model record (progress 0) for `locale`.
nlohmann::json downloadStartRecord(const std::string& locale);
// {"type":"status","stage":"transcribing",...} at progress 0.
nlohmann::json transcribingRecord(const std::string& locale, double duration);
// The done record of a run that recognised no speech: no text, no
// segments, the duration rounded to 2 decimal places.
nlohmann::json emptyDoneRecord(const std::string& locale, double duration);
// {"type":"error","code":code,"message":message}
nlohmann::json errorRecord(const std::string& code, const std::string& message);

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_RECORDS_H_
