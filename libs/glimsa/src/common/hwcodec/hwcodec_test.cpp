#include "libs/glimsa/src/common/hwcodec/hwcodec.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <limits>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"

namespace glimsa::common::hwcodec {
namespace {

// `n` nested arrays around nothing: "[[...]]".
std::string nested(int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); }

HwCodecConfig sample() {
  HwCodecConfig c;
  c.signature = std::numeric_limits<std::uint64_t>::max();
  c.ram_encode = {{"h264_videotoolbox", std::nullopt, VideoCodecKind::H264, -3, HwDeviceKind::VideoToolbox},
                  {"tab\tquote\"", std::nullopt, VideoCodecKind::AV1, 2147483647, HwDeviceKind::Vulkan}};
  c.ram_decode = {{"hevc", std::nullopt, VideoCodecKind::H265, -2147483647 - 1, HwDeviceKind::None}};
  return c;
}

TEST(HwCodecForms, PrettyCompactDebugAndFileArePinned) {
  const HwCodecConfig none;
  EXPECT_EQ(hwcodec_config_pretty_json(none),
            "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
  EXPECT_EQ(write_hwcodec_config_compact(none), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(hwcodec_config_debug_text(none), "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }");
  EXPECT_EQ(hwcodec_config_toml(none),
            "config = '''\n{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}'''\n");

  HwCodecConfig c = sample();
  c.ram_decode[0].mc_name = "c2.hevc";  // shown in the debug text, never written
  EXPECT_EQ(hwcodec_config_pretty_json(c),
            "{\n"
            "  \"signature\": 18446744073709551615,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"h264_videotoolbox\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": -3,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"tab\\tquote\\\"\",\n"
            "      \"format\": \"AV1\",\n"
            "      \"priority\": 2147483647,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VULKAN\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": [\n"
            "    {\n"
            "      \"name\": \"hevc\",\n"
            "      \"format\": \"H265\",\n"
            "      \"priority\": -2147483648,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_hwcodec_config_compact(c),
            R"({"signature":18446744073709551615,"ram_encode":[{"name":"h264_videotoolbox","format":"H264",)"
            R"("priority":-3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},{"name":"tab\tquote\"","format":"AV1",)"
            R"("priority":2147483647,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[{"name":"hevc",)"
            R"("format":"H265","priority":-2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})");
  EXPECT_EQ(hwcodec_config_debug_text(c),
            "HwCodecConfig { signature: 18446744073709551615, ram_encode: [CodecInfo { name: \"h264_videotoolbox\", "
            "mc_name: None, format: H264, priority: -3, hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }, CodecInfo { name: "
            "\"tab\\tquote\\\"\", mc_name: None, format: AV1, priority: 2147483647, hwdevice: AV_HWDEVICE_TYPE_VULKAN "
            "}], ram_decode: [CodecInfo { name: \"hevc\", mc_name: Some(\"c2.hevc\"), format: H265, priority: "
            "-2147483648, hwdevice: AV_HWDEVICE_TYPE_NONE }] }");

  // Both forms read back as the record, mc_name left out.
  c.ram_decode[0].mc_name.reset();
  EXPECT_EQ(read_hwcodec_config_json(hwcodec_config_pretty_json(c)), c);
  EXPECT_EQ(read_hwcodec_config_json(write_hwcodec_config_compact(c)), c);
}

TEST(HwCodecForms, FileTakesTheBasicFormOnlyWhenTheTextForbidsTheLiteral) {
  for (std::string name : {"plain 'quoted' ''", "three ''' in a row", "bell\x07"}) {
    HwCodecConfig c;
    c.ram_encode = {{name, std::nullopt, VideoCodecKind::VP9, 1, HwDeviceKind::Cuda}};
    const std::string text = hwcodec_config_toml(c);
    // The JSON text escapes control characters itself, so only "'''" forces the basic form.
    const bool basic = name.find("'''") != std::string::npos;
    EXPECT_TRUE(text.starts_with(basic ? "config = \"\"\"\n{" : "config = '''\n{")) << text;
    EXPECT_TRUE(text.ends_with(basic ? "}\"\"\"\n" : "}'''\n")) << text;
    auto doc = toml::parse(text);
    EXPECT_EQ(doc["config"].value<std::string>().value_or("<missing>"), hwcodec_config_pretty_json(c)) << text;
    EXPECT_EQ(doc.size(), 1u);
  }
}

TEST(HwCodecReader, AcceptedForms) {
  HwCodecConfig seven;
  seven.signature = 7;
  HwCodecConfig one;
  one.ram_encode = {{"n", std::nullopt, VideoCodecKind::H265, -5, HwDeviceKind::Qsv}};
  HwCodecConfig dec;
  dec.ram_decode = one.ram_encode;
  struct Case {
    std::string text;
    HwCodecConfig want;
  } cases[] = {
      {R"({"signature":7})", seven},
      {"[7]", seven},
      {" \t\r\n[7, [], []]\n ", seven},
      {"{}", {}},
      {"[]", {}},
      {R"({"other":{"a":[1,2,{"b":null}]},"signature":7,"more":"x"})", seven},
      {R"({"ram_encode":[{"name":"n","format":{"H265":null},"priority":-5,"hwdevice":{"AV_HWDEVICE_TYPE_QSV":null}}]})",
       one},
      {R"({"ram_encode":[{"mc_name":"m","hwdevice":"AV_HWDEVICE_TYPE_QSV","priority":-5,"format":"H265","name":"n","x":[]}]})",
       one},
      {R"([0,[["n","H265",-5,"AV_HWDEVICE_TYPE_QSV"]]])", one},
      {R"([0,[],[["n","H265",-5,"AV_HWDEVICE_TYPE_QSV"]]])", dec},
      {R"({"signature":18446744073709551615})", [] {
         HwCodecConfig c;
         c.signature = std::numeric_limits<std::uint64_t>::max();
         return c;
       }()},
  };
  for (const auto& c : cases) {
    auto got = read_hwcodec_config_json(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
    for (const auto& list : {got->ram_encode, got->ram_decode})
      for (const auto& info : list) EXPECT_FALSE(info.mc_name.has_value());
  }
}

TEST(HwCodecReader, RefusedForms) {
  const std::string ok_codec = R"({"name":"n","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
  for (const std::string& text : {
           std::string(""),
           std::string("7"),
           std::string("\"text\""),
           std::string("null"),
           std::string("x"),
           std::string("{} {}"),
           std::string("{\"signature\":7,}"),
           std::string("{\"signature\":-1}"),
           std::string("{\"signature\":1.0}"),
           std::string("{\"signature\":1e2}"),
           std::string("{\"signature\":18446744073709551616}"),
           std::string("{\"signature\":\"7\"}"),
           std::string("{\"signature\":1,\"signature\":1}"),
           std::string("{\"ram_encode\":[],\"ram_encode\":[]}"),
           std::string("[1,[],[],[]]"),
           std::string("{\"ram_encode\":{}}"),
           std::string("{\"other\":[1,}"),
           std::string(R"({"ram_encode":[{"name":"n","format":"H264","priority":1}]})"),
           std::string(R"({"ram_encode":[{"format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":"h264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":"H264","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":"H264","priority":-2147483649,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":"H264","priority":1.5,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":7,"format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","name":"n","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":{},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":{"H264":0},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":{"H264":null,"VP8":null},"priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"),
           std::string(R"({"ram_encode":[{"name":"n","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN2"}]})"),
           std::string(R"({"ram_encode":[["n","H264",1]]})"),
           std::string(R"({"ram_encode":[["n","H264",1,"AV_HWDEVICE_TYPE_NONE",null]]})"),
           "{\"ram_encode\":[" + ok_codec + "," + "]}",
       }) {
    EXPECT_FALSE(read_hwcodec_config_json(text).has_value()) << text;
  }
  EXPECT_TRUE(read_hwcodec_config_json("{\"ram_encode\":[" + ok_codec + "]}").has_value());
}

TEST(HwCodecReader, DepthCountsEveryLevelSkippedOrRead) {
  // The outer object is the first level; 127 levels read, 128 do not.
  EXPECT_TRUE(read_hwcodec_config_json("{\"x\":" + nested(126) + "}").has_value());
  EXPECT_FALSE(read_hwcodec_config_json("{\"x\":" + nested(127) + "}").has_value());
  // Inside a codec object (levels: object, array, object) the same budget holds.
  auto in_codec = [](int n) {
    return R"({"ram_decode":[{"name":"n","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE","x":)" +
           nested(n) + "}]}";
  };
  EXPECT_TRUE(read_hwcodec_config_json(in_codec(124)).has_value());
  EXPECT_FALSE(read_hwcodec_config_json(in_codec(125)).has_value());
  // Objects count as arrays do.
  std::string deep = "{\"x\":";
  for (int i = 0; i < 126; ++i) deep += "{\"a\":";
  deep += "null";
  for (int i = 0; i < 127; ++i) deep += "}";
  EXPECT_TRUE(read_hwcodec_config_json(deep).has_value());
  deep = "{\"x\":{\"a\":" + deep.substr(5) + "}";
  EXPECT_FALSE(read_hwcodec_config_json(deep).has_value());
}

class HwCodecHolder : public ::testing::Test {
 protected:
  zvk_testing::TempHome home;
  std::string file() const { return zvk_common::config::test::config_dir(home.path()) + "/Pelmora_hwcodec.toml"; }
};

TEST_F(HwCodecHolder, NothingBeforeASetThenTheDefaultForTextThatDoesNotRead) {
  EXPECT_FALSE(hwcodec_config_received());
  EXPECT_FALSE(current_ipc_hwcodec_config().has_value());
  zvk_common::log::Capture capture;
  apply_hwcodec_config_json("x");
  EXPECT_TRUE(hwcodec_config_received());
  ASSERT_TRUE(current_ipc_hwcodec_config().has_value());
  EXPECT_EQ(write_hwcodec_config_compact(*current_ipc_hwcodec_config()),
            R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(zvk_testing::read_file(file()),
            "config = '''\n{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}'''\n");
  EXPECT_EQ(zvk_testing::file_mode(file()), 0600u);
  EXPECT_EQ(capture.count("set hwcodec config"), 1u);
  EXPECT_EQ(capture.count("HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }"), 1u);
  EXPECT_EQ(capture.count("Failed"), 0u);
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "glimsa::common::hwcodec");
}

TEST_F(HwCodecHolder, EachSetReplacesTheRecordAndTheFile) {
  apply_hwcodec_config_json(R"({"signature":7,"ram_encode":[{"name":"a'''b","format":"VP8","priority":-9,)"
                            R"("hwdevice":"AV_HWDEVICE_TYPE_DRM","mc_name":"m"}]})");
  auto got = current_ipc_hwcodec_config();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->signature, 7u);
  ASSERT_EQ(got->ram_encode.size(), 1u);
  EXPECT_FALSE(got->ram_encode[0].mc_name.has_value());
  EXPECT_EQ(got->ram_encode[0].priority, -9);
  const std::string text = zvk_testing::read_file(file());
  EXPECT_TRUE(text.starts_with("config = \"\"\"\n{\n")) << text;
  EXPECT_EQ(toml::parse(text)["config"].value<std::string>().value_or(""), hwcodec_config_pretty_json(*got));

  apply_hwcodec_config_json("[5]");
  EXPECT_EQ(write_hwcodec_config_compact(*current_ipc_hwcodec_config()),
            R"({"signature":5,"ram_encode":[],"ram_decode":[]})");
  EXPECT_TRUE(zvk_testing::read_file(file()).starts_with("config = '''\n{\n  \"signature\": 5,"));
}

TEST(HwCodecHolderStore, AFailedStoreIsLoggedAndTheRecordStillTakesEffect) {
  zvk_testing::TempDir dir;
  zvk_testing::write_file(dir / "file", "");
  // A home below a regular file: no directory can be made there, even by root.
  zvk_testing::ScopedEnv home("HOME", dir / "file/home");
  zvk_common::log::Capture capture;
  apply_hwcodec_config_json("[9]");
  EXPECT_EQ(capture.count("Failed to store _hwcodec config: "), 1u);
  for (const auto& r : capture.records())
    if (r.message.starts_with("Failed to store")) {
      EXPECT_EQ(r.target, "zvk_common::config");
      EXPECT_EQ(r.level, zvk_common::log::Level::Error);
    }
  ASSERT_TRUE(current_ipc_hwcodec_config().has_value());
  EXPECT_EQ(current_ipc_hwcodec_config()->signature, 9u);
}

}  // namespace
}  // namespace glimsa::common::hwcodec
