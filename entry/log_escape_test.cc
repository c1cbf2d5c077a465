#include "entry/log_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogEscapeTest, OneLineOfWellFormedTextWhateverTheMessage) {
  const struct {
    const char* name;
    std::string message;
    std::string line;
  } cases[] = {
      {"plain text stays", "get export task [confbkp_bkp_1] failed",
       "get export task [confbkp_bkp_1] failed"},
      {"'#' stays", "#015 is no escape of ours", "#015 is no escape of ours"},
      {"a forged line", "task [x\r\nFORGED-LINE] failed", "task [x#015#012FORGED-LINE] failed"},
      {"one trailing newline dropped", "done\n", "done"},
      {"a second one kept", "done\n\n", "done#012"},
      {"tab, escape and DEL", "a\tb\x1b[2Jc\x7f", "a#011b#033[2Jc#177"},
      {"a NUL inside", std::string("a\0b", 3), "a#000b"},
      {"two, three and four bytes", "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80"},
      {"C1 controls (NEL, CSI)", "a\xc2\x85z\xc2\x9b", "a#302#205z#302#233"},
      {"U+00A0 is text", "\xc2\xa0", "\xc2\xa0"},
      // Only E0 and ED narrow the second byte; the other leads take all of 80 to BF.
      {"three bytes, second byte 80 to 9F (U+20AC, U+1000, U+D7FF, U+F900)",
       "\xe2\x82\xac \xe1\x80\x80 \xed\x9f\xbf \xef\xa4\x80",
       "\xe2\x82\xac \xe1\x80\x80 \xed\x9f\xbf \xef\xa4\x80"},
      {"the first three-byte and four-byte forms (U+0800, U+10000)",
       "\xe0\xa0\x80 \xf0\x90\x80\x80", "\xe0\xa0\x80 \xf0\x90\x80\x80"},
      {"four bytes, second byte 80 to 8F (U+40000)", "\xf1\x80\x80\x80", "\xf1\x80\x80\x80"},
      {"a lone byte",
       "a\xff"
       "b",
       "a#377b"},
      {"a lone continuation", "\x80", "#200"},
      {"a sequence cut at the end", "ab\xe6\xbc", "ab#346#274"},
      {"a sequence cut by ASCII",
       "\xe6"
       "a",
       "#346a"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf", "#300#257#340#200#257"},
      {"a surrogate", "\xed\xa0\x80", "#355#240#200"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "#364#220#200#200"},
      {"U+10FFFF itself", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry::EscapeLogMessage(c.message), c.line) << c.name;
  }
}

}  // namespace
