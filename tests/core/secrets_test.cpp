// The prefiltered secret tests against every entry's expression run over the whole text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/secrets/scanner.h"

namespace pelrin::secrets {
namespace {

void expect_same(const std::string& text) {
  ASSERT_EQ(has_secrets(text), has_secrets_plain(text)) << "text: " << text;
  ASSERT_EQ(get_secret_types(text), get_secret_types_plain(text)) << "text: " << text;
}

const std::string kA20 = "aB3dE5gH7jK9mN1pQ2rS";
const std::string kUuid = "12345678-90ab-cdef-1234-567890abcdef";

// One real token per entry, then pieces that sit near the prefilter's edges:
// literals without the rest, folded case, the two non-ASCII letters the
// engine folds to s and k, non-ASCII digits in discord's run, quotes and
// white space that end URL runs.
std::vector<std::string> fragments() {
  return {
      "AKIA"
      "IOSFODNN7EXAMPLE",
      "aKiA"
      "iosfodnn7example",
      "aws_secret = \"",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "\"",
      "'",
      "AMAZON '",
      "sk-" + kA20 +
          "T3Blbk"
          "FJ" +
          kA20,
      "sk-proj-",
      "a_b-a_b-a_b-a_b-a_b-a_b-a_b-a_b-a_b-a_b-",
      "sk-ant-",
      kA20,
      "AIza",
      "SyA-",
      "abcdefghijk",
      "ghp_",
      "gho_",
      "ghs_",
      "gh_",
      "0123456789ABCDEF",
      "xoxb-",
      "1234567890-",
      "1234567890123-",
      "https://hooks.slack.com/services/",
      "T0ABC1234/B0DEF5678/",
      "N",
      "M",
      "123.",
      "GhIjKl.",
      "abcdefghijklmnopqrstuvwxy_-",
      "\xd9\xa3",
      "-----BEGIN ",
      "RSA ",
      "PRIVATE KEY-----",
      "postgres://",
      "MySQL://",
      "redis://",
      "admin",
      ":",
      "@",
      "db.example",
      "/",
      "api_key",
      "API-SECRET",
      "apikey",
      " = '",
      "password",
      "PassWd",
      "pwd: ",
      "secret",
      "hunter2hunter2",
      "eyJ",
      "eyJhbGciOiJIUzI1NiJ9",
      ".",
      "sk_",
      "pk_",
      "live_",
      "test_",
      "AC",
      "0123456789abcdef",
      "SG.",
      "HEROKU_KEY=\"",
      kUuid,
      " ",
      "\n",
      "\t",
      "\xc2\xa0",
      "\xe3\x80\x80",
      "\xc5\xbf",
      "\xe2\x84\xaa",
      "\xc3\xa9",
      "=",
      "_",
      "-",
      "e",
      "k",
      "y",
  };
}

TEST(SecretsPrefilterTest, EveryEntryFoundWhereItsExpressionMatches) {
  const std::vector<std::string> tokens = {
      "AKIA"
      "IOSFODNN7EXAMPLE",
      "aws_secret = \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"",
      "sk-" + kA20 +
          "T3Blbk"
          "FJ" +
          kA20,
      "sk-proj-" + std::string(80, 'a'),
      "sk-ant-" + kA20,
      "AIza"
      "SyA-" +
          kA20 + "abcdefghijk",
      "ghp_" + kA20 + "0123456789ABCDEF",
      "gho_" + kA20 + "0123456789ABCDEF",
      "xoxb-1234567890-1234567890123-AbCdEf",
      "https://hooks.slack.com/services/T0ABC1234/B0DEF5678/" + kA20,
      "N" + kA20 + "123.GhIjKl.abcdefghijklmnopqrstuvwxy_-",
      "-----BEGIN RSA PRIVATE KEY-----",
      "postgres://admin:s3cr3t@db.example.com",
      "api_key = '" + kA20 + "'",
      "password: hunter2hunter2",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.dBjftJeZ4CVP",
      "sk_"
      "live_" +
          kA20 + "WXYZ",
      "AC0123456789abcdef0123456789abcdef",
      "SG." + kA20 + "_-." + kA20 + kA20 + "xyz",
      "HEROKU_API_KEY=\"" + kUuid + "\"",
      "a\xe2\x84\xaaia"
      "IOSFODNN7EXAMPLE",
      "pa\xc5\xbf\xc5\xbfword = hunter2hunter2",
  };
  std::size_t k = 0;
  for (const std::string& token : tokens) {
    SCOPED_TRACE(k++);
    for (const std::string& around : {std::string(), std::string("x"), std::string(40, ' ')}) {
      expect_same(token);
      expect_same(around + token + around);
      expect_same("The quick brown fox. " + around + token + " jumps over.");
    }
    EXPECT_TRUE(has_secrets(token));
  }
}

TEST(SecretsPrefilterTest, RandomTextsAgreeWithTheExpressions) {
  const std::vector<std::string> pieces = fragments();
  std::mt19937 rng(15);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 40);
  std::size_t positives = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int i = count(rng); i > 0; --i) text += pieces[pick(rng)];
    expect_same(text);
    positives += has_secrets(text) ? 1 : 0;
  }
  // Both outcomes are well represented, so the comparison means something.
  EXPECT_GT(positives, 2000u);
  EXPECT_LT(positives, 18000u);
}

TEST(SecretsPrefilterTest, SharedRunsStillFindTheLaterMatch) {
  // Failed tries rule out later starts in the same run; a new run starts over.
  expect_same("postgres://postgres://a postgres://u:p@h");
  expect_same("postgres://x:y mysql://u:p@h");
  expect_same("eyJeyJeyJ.eyJ eyJa.eyJb.c");
  expect_same("aws \xc5\xbf\xe2\x84\xaa");
  expect_same(std::string(5000, 'N') + ".abcdef." + std::string(27, 'z'));
  expect_same("redis://" + std::string(3000, 'a') + ":" + std::string(3000, 'b') + "@c");
  EXPECT_TRUE(has_secrets("postgres://x postgres://u:p@h"));
  EXPECT_TRUE(has_secrets("eyJeyJ eyJa.eyJb.c"));
}

}  // namespace
}  // namespace pelrin::secrets
