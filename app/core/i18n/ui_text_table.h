#pragma once
// The constant text table behind `tr`: one row per source text, with the
// texts of the 13 UI locales in `uiLocales` order. Generated rows live in
// ui_text_table.cpp (scripts/gen-ui-texts); only the lookup reads them.

#include <cstddef>

namespace orvelle::i18n_detail {

inline constexpr int kUiLocaleCount = 13;

struct UiTextRow {
    const char16_t* source;
    // An empty text means the locale shows the source text.
    const char16_t* texts[kUiLocaleCount];
};

extern const UiTextRow kUiTextRows[];
extern const std::size_t kUiTextRowCount;

}  // namespace orvelle::i18n_detail
