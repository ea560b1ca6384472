/*
 * Parses filter texts and asks the resulting FilterSpec about levels, targets and messages,
 * without starting a logger or reading the environment. Malformed texts must give no specification
 * at all, while valid ones are checked through level_for, max_level and allows.
 */
#include "libs/zvk_common/src/log/filter.h"

#include <gtest/gtest.h>

namespace zvk_common::log {
namespace {

TEST(FilterSpec, InvalidSpecificationsAreRefused) {
  // "info;warn" has no "=" and is read as one unknown level name; "a::b=info=warn" is split at the
  // first "=", which leaves "info=warn" as the level.
  for (const char* text : {"bogus", "info,bogus", "a::b=loud", "=info", "a=", "debug/a/b", "debug/(",
                           "info;warn", "a::b=info=warn"}) {
    EXPECT_FALSE(parse_filter_spec(text).has_value()) << text;
  }
}

TEST(FilterSpec, LevelsOfTargets) {
  struct Case {
    const char* spec;
    const char* target;
    Level level;
  };
  // Directives are tried longest module first, whatever their order in the text: "a::b::c::d"
  // meets "a::b::c" before "a::b", and "a::b::x" falls through to "a::b". A directive never
  // reaches upwards, so "a" keeps the default when only "a::b" is named.
  const Case cases[] = {
      {"info", "anything", Level::Info},
      {"  WaRn ", "x", Level::Warn},
      {",,debug,,", "x", Level::Debug},
      {"info,warn", "x", Level::Warn},  // a later default replaces the earlier
      {"a::b=trace", "other", Level::Error},
      {"off,a::b=trace", "a::b", Level::Trace},
      {"off,a::b=trace", "a::b::c", Level::Trace},
      {"off,a::b=trace", "a::bc", Level::Off},
      {"off,a::b=trace", "a", Level::Off},
      {"a=warn,a::b::c=debug,a::b=error", "a::b::c::d", Level::Debug},
      {"a=warn,a::b::c=debug,a::b=error", "a::b::x", Level::Error},
      {"a=warn,a::b::c=debug,a::b=error", "a::z", Level::Warn},
      {" a::b = info , a::b=off", "a::b", Level::Off},
  };
  for (const auto& c : cases) {
    auto spec = parse_filter_spec(c.spec);
    ASSERT_TRUE(spec.has_value()) << c.spec;
    EXPECT_EQ(spec->level_for(c.target), c.level) << c.spec << " / " << c.target;
  }
}

TEST(FilterSpec, LevelGateIsTheMostVerboseLevel) {
  EXPECT_EQ(parse_filter_spec("warn")->max_level(), Level::Warn);
  // One verbose module opens the gate for all targets; the level of each module is applied later,
  // in allows.
  EXPECT_EQ(parse_filter_spec("error,x=trace")->max_level(), Level::Trace);
  // Off ranks below every record level, so this gate lets nothing through.
  EXPECT_EQ(parse_filter_spec("off")->max_level(), Level::Off);
  EXPECT_EQ(parse_filter_spec("")->max_level(), Level::Error);
}

TEST(FilterSpec, MessageExpressionIsSearchedNotMatchedWhole) {
  auto spec = parse_filter_spec("debug/User(name)?");
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->allows(Level::Info, "t", "the Username is set"));
  EXPECT_TRUE(spec->allows(Level::Info, "t", "User"));
  // The expression is case-sensitive.
  EXPECT_FALSE(spec->allows(Level::Info, "t", "the username"));
  EXPECT_FALSE(spec->allows(Level::Trace, "t", "Username"));  // the level still applies

  // An empty expression is valid and is found in every message.
  auto everything = parse_filter_spec("info/");
  ASSERT_TRUE(everything.has_value());
  EXPECT_TRUE(everything->allows(Level::Info, "t", "any"));
}

TEST(FilterSpec, BuiltinSpecification) {
  const FilterSpec& spec = builtin_filter_spec();
  EXPECT_EQ(spec.max_level(), Level::Debug);
  EXPECT_EQ(spec.level_for("vodozarezuv::ipc"), Level::Debug);
  // The parent of "stack" is not covered by the stack directives and keeps the debug default.
  EXPECT_EQ(spec.level_for("zvk_common::webrtc"), Level::Debug);
  EXPECT_EQ(spec.level_for("zvk_common::http::library"), Level::Warn);
  EXPECT_EQ(spec.level_for("zvk_common::tls::library"), Level::Warn);
  // No directive names "media", so the general "stack" one applies; "ice::agent" below has a
  // longer match and gets error instead.
  EXPECT_EQ(spec.level_for("zvk_common::webrtc::stack::media"), Level::Warn);
  EXPECT_EQ(spec.level_for("zvk_common::webrtc::stack::ice::agent"), Level::Error);
  EXPECT_EQ(spec.level_for("zvk_common::webrtc::stack::peer_connection"), Level::Error);
}

}  // namespace
}  // namespace zvk_common::log
