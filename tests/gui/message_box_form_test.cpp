// The pure parts of the common dialogs: how a style word becomes the general
// message box, and how the error dialog prints a layer's code.
#include <gtest/gtest.h>

#include "gui/CommonDialogs.h"
#include "gui/ErrorCodeText.h"
#include "gui/MessageBoxStyle.h"

namespace Gui {
namespace {

// Each row pairs a code with the text its cell should show. The table shows values up to 1024
// printed in decimal and larger values up to 0xffff as four hex digits. Values from 65536 up print
// as eight hex digits. Codes near the top of the 32-bit range print as negative decimals:
// 0xFFFFFFFE gives -2 and -65535 stays decimal, but -65536 prints as 0xffff0000.
TEST(ErrorCodeCell, PrintsEachRangeAsTheErrorDialogShowsIt) {
  const struct {
    uint32_t code;
    const char* cell;
  } cases[] = {
      {5, "5"},
      {1024, "1024"},
      {1025, "0x0401"},
      {4660, "0x1234"},
      {65535, "0xffff"},
      {65536, "0x00010000"},
      {0xE7580064, "0xe7580064"},
      {0xFFFFFFFE, "-2"},
      {static_cast<uint32_t>(-65535), "-65535"},
      {static_cast<uint32_t>(-65536), "0xffff0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorCodeCell(c.code, std::nullopt), c.cell);
    // A next layer whose code differs, here code + 1, leaves the cell as it is. Only an equal code
    // blanks it, as the next test shows.
    EXPECT_EQ(ErrorCodeCell(c.code, c.code + 1), c.cell);
  }
}

TEST(ErrorCodeCell, IsEmptyWhenTheNextLayerHasTheSameCode) {
  // Three layers of 0xE7580064: only the last (outermost) row shows it.
  EXPECT_EQ(ErrorCodeCell(0xE7580064, 0xE7580064u), "");
  // With no next layer the code is printed.
  EXPECT_EQ(ErrorCodeCell(0xE7580064, std::nullopt), "0xe7580064");
}

// Each row gives a style word, whether an owner window exists, and the button ids, captions, box
// flags and icon the form should carry. The two rows with style 0x2000 show the flag 0x1 appears
// only without an owner. The last row expects a lone OK with no flags and no icon.
TEST(GeneralFormForStyle, MapsButtonsIconsAndFlags) {
  const struct {
    uint32_t style;
    bool owner;
    std::vector<int32_t> ids;
    std::vector<std::u16string> captions;
    uint32_t flags;
    uint32_t icon;
  } cases[] = {
      {0x0, true, {1}, {u"OK"}, 0, 0},
      {0x1, true, {1, 2}, {u"OK", u"Cancel"}, 0, 0},
      {0x2, true, {3, 4, 5}, {u"&Abort", u"&Retry", u"&Ignore"}, BoxFlag::NoClose, 0},
      {0x3 | 0x20, true, {6, 7, 2}, {u"&Yes", u"&No", u"Cancel"}, 0, 0x20},
      {0x4 | 0x30, true, {6, 7}, {u"&Yes", u"&No"}, BoxFlag::NoClose, 0x30},
      {0x5 | 0x10, true, {4, 2}, {u"&Retry", u"Cancel"}, 0, 0x10},
      {0x6 | 0x40, true, {2, 10, 11}, {u"Cancel", u"&Try again", u"&Continue"}, 0, 0x40},
      // Default button, system modal, task modal with and without an owner,
      // help, foreground, topmost.
      {0x3 | 0x200, true, {6, 7, 2}, {u"&Yes", u"&No", u"Cancel"}, 0x20000, 0},
      {0x1000, true, {1}, {u"OK"}, BoxFlag::Topmost, 0},
      {0x2000, false, {1}, {u"OK"}, 0x1, 0},
      {0x2000, true, {1}, {u"OK"}, 0, 0},
      {0x4000 | 0x10000 | 0x40000, true, {1}, {u"OK"},
       BoxFlag::HelpButton | BoxFlag::Foreground | BoxFlag::Topmost, 0},
      {0x50, true, {1}, {u"OK"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    const GeneralForm form = GeneralFormForStyle(c.style, c.owner);
    EXPECT_EQ(form.ids, c.ids);
    std::vector<std::u16string> captions;
    // The captions are BaseString values, so each is turned into a u16string before comparing.
    for (const BaseString& s : form.captions) captions.push_back(s.str());
    EXPECT_EQ(captions, c.captions);
    EXPECT_EQ(form.flags, c.flags);
    EXPECT_EQ(form.icon, c.icon);
  }
}

// Indexes 0 and 1 map to the form's buttons in order. Both -1, a closed box, and an index past the
// last button come back as Cancel.
TEST(GeneralFormForStyle, AClosedBoxOrAnIndexBeyondTheButtonsAnswersCancel) {
  const GeneralForm form = GeneralFormForStyle(Style::YesNo, true);
  EXPECT_EQ(AnswerForIndex(form, 0), Button::Yes);
  EXPECT_EQ(AnswerForIndex(form, 1), Button::No);
  EXPECT_EQ(AnswerForIndex(form, -1), Button::Cancel);
  EXPECT_EQ(AnswerForIndex(form, 2), Button::Cancel);
}

}  // namespace
}  // namespace Gui
