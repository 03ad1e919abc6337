// Runs with LC_ALL=tr_TR.UTF-8 (set by CTest): ICU's default locale is then
// Turkish, and terms must still be lowercased with no language rules.
#include <gtest/gtest.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <string>

#include "graph/node_internal.h"
#include "graph/terms.h"

namespace morix {
namespace {

TEST(TurkishDefaultLocaleTest, EnvironmentTookEffect) {
  // Guards the test itself: under a Turkish default locale ICU's own
  // default lowercasing turns I into a dotless i.
  ASSERT_EQ(std::string(uloc_getDefault()).substr(0, 2), "tr") << "run with LC_ALL=tr_TR.UTF-8 (CTest sets it)";
  UChar in[] = {u'I', 0};
  UChar out[4] = {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(out, 4, in, 1, nullptr, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(out[0], u'\u0131');
}

TEST(TurkishDefaultLocaleTest, TermsUseTheRootLocale) {
  EXPECT_EQ(TokenizeTerms("TITLE"), (TermCounts{{"title", 1}}));
  EXPECT_EQ(TokenizeTerms("\xc4\xb0NDEX"), (TermCounts{{"i\xcc\x87ndex", 1}}));
  // Non-ASCII pieces go through ICU; the I in them must stay a plain i.
  EXPECT_EQ(TokenizeTerms("\xc3\x89ISI"), (TermCounts{{"\xc3\xa9isi", 1}}));
  EXPECT_EQ(LowercasePiece("I\xc3\x89"), "i\xc3\xa9");
  EXPECT_EQ(ExtractQueryTerms("THIS IS"), (TextSet{"is"}));
  EXPECT_EQ(ExtractDeclarations("class IN\xc3\x89"), (TextSet{"in\xc3\xa9"}));
}

}  // namespace
}  // namespace morix
