// Reading a varying_string from a text unit and writing one to it.
//
// Reads take characters from the current line without passing to the next
// line first; writes continue the line that the previous write on the unit
// left open.  Status: 0 normal; -2 the read stopped at the end of the line;
// -1 at the end of the file; positive any other failure (1 for a unit that
// is not open for text in that direction, otherwise the system's error
// number).  With a status, text written reaches the file before the call
// returns, so that a failure is seen there.  Without a status a read from a
// unit not open for reading text ends silently, and every other failure is
// the input/output failure (exit status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/varying_string.hpp"

namespace iso_varying_string {

void put_unit_ch(int unit, std::string_view text, std::int32_t* status = nullptr);
void put_unit_vs(int unit, const varying_string& text, std::int32_t* status = nullptr);
void put_ch(std::string_view text, std::int32_t* status = nullptr);
void put_vs(const varying_string& text, std::int32_t* status = nullptr);
void put_line_unit_ch(int unit, std::string_view text, std::int32_t* status = nullptr);
void put_line_unit_vs(int unit, const varying_string& text, std::int32_t* status = nullptr);
void put_line_ch(std::string_view text, std::int32_t* status = nullptr);
void put_line_vs(const varying_string& text, std::int32_t* status = nullptr);

// The rest of the current line, at most maxlen characters.
void get_unit(int unit, varying_string& string, std::optional<std::int32_t> maxlen = std::nullopt,
              std::int32_t* status = nullptr);
void get_(varying_string& string, std::optional<std::int32_t> maxlen = std::nullopt, std::int32_t* status = nullptr);

// Characters up to the first one of the set; that one is taken from the line
// and returned as the separator, not as part of the string.
void get_unit_set_ch(int unit, varying_string& string, std::string_view set, varying_string* separator = nullptr,
                     std::optional<std::int32_t> maxlen = std::nullopt, std::int32_t* status = nullptr);
void get_unit_set_vs(int unit, varying_string& string, const varying_string& set, varying_string* separator = nullptr,
                     std::optional<std::int32_t> maxlen = std::nullopt, std::int32_t* status = nullptr);
void get_set_ch(varying_string& string, std::string_view set, varying_string* separator = nullptr,
                std::optional<std::int32_t> maxlen = std::nullopt, std::int32_t* status = nullptr);
void get_set_vs(varying_string& string, const varying_string& set, varying_string* separator = nullptr,
                std::optional<std::int32_t> maxlen = std::nullopt, std::int32_t* status = nullptr);

}  // namespace iso_varying_string
