/*
 * Checks the JSON messages that set up and resize a stream: which values decoding accepts, which
 * error it reports and in what order it looks. The tables start from JSON objects, turn them into
 * bytes and compare the error case thrown, with no value meaning that decoding succeeded. Cases
 * with two faults at once pin the order of the checks. Round trips show that encoding and decoding
 * agree, and the size limit is tested at its exact edge.
 */
#include "protocol/Config.hpp"
#include "protocol/ResizeRequest.hpp"

#include <nlohmann/json.hpp>

#include "support/Thrown.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

using namespace tandemvue;
using json = nlohmann::json;

namespace {

// Serialises the JSON first, so decode parses real bytes as it would a received message. The
// decoded value is dropped; only the error case, if there is one, comes back.
template <typename Decode>
std::optional<HandshakeError::Case> errorOf(const json& j, Decode decode) {
    return test::caseThrown<HandshakeError>([&] { decode(bytesOf(j.dump())); });
}

// Valid as it stands, so an error in a case comes from that case's change alone. The height of
// 1080 puts the crop limit at 1080 / 3 = 360.
json validConfig() {
    return {{"w", 2532},     {"h", 1080},    {"fps", 60}, {"mode", "extend"},
            {"cropTop", 74}, {"scale", 3.0}, {"rid", 0}};
}

} // namespace

TEST(ConfigDecode, ChecksInOrder) {
    using E = HandshakeError;
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::optional<E::Case> error;
    };
    // Dimensions are checked before fps, fps before scale, and scale before crop. The crop has two
    // limits: 8000 + 200 = 8200 passes 8192 although 200 is far below a third of 8000. The int64
    // maximum must be refused without first adding the height to it, since that signed sum would
    // overflow. In mirror mode a crop of 1 is already an error. The rid must fit an unsigned
    // 32-bit integer, so 4294967295 is the last one accepted.
    const Case cases[] = {
        {"valid", [](json&) {}, std::nullopt},
        {"crop a third of the height", [](json& j) { j["cropTop"] = 360; }, std::nullopt},
        {"crop over a third", [](json& j) { j["cropTop"] = 361; }, E::invalidCrop},
        {"crop pushes past 8192",
         [](json& j) {
             j["h"] = 8000;
             j["cropTop"] = 200;
         },
         E::invalidCrop},
        {"negative crop", [](json& j) { j["cropTop"] = -1; }, E::invalidCrop},
        {"huge crop", [](json& j) { j["cropTop"] = std::numeric_limits<int64_t>::max(); },
         E::invalidCrop},
        {"mirror with crop",
         [](json& j) {
             j["mode"] = "mirror";
             j["cropTop"] = 1;
         },
         E::invalidCrop},
        {"mirror without crop",
         [](json& j) {
             j["mode"] = "mirror";
             j["cropTop"] = 0;
         },
         std::nullopt},
        {"fps 0", [](json& j) { j["fps"] = 0; }, E::invalidFPS},
        {"fps 121", [](json& j) { j["fps"] = 121; }, E::invalidFPS},
        {"fps before scale",
         [](json& j) {
             j["fps"] = 0;
             j["scale"] = 9;
         },
         E::invalidFPS},
        {"dims before fps",
         [](json& j) {
             j["w"] = 100;
             j["fps"] = 0;
         },
         E::invalidDimensions},
        {"scale 0.99", [](json& j) { j["scale"] = 0.99; }, E::invalidScale},
        {"scale before crop",
         [](json& j) {
             j["scale"] = 5;
             j["cropTop"] = -1;
         },
         E::invalidScale},
        {"missing rid", [](json& j) { j.erase("rid"); }, E::malformed},
        {"negative rid", [](json& j) { j["rid"] = -1; }, E::malformed},
        {"rid beyond 32 bits", [](json& j) { j["rid"] = 4294967296u; }, E::malformed},
        {"largest rid", [](json& j) { j["rid"] = 4294967295u; }, std::nullopt},
        {"mode wrong type", [](json& j) { j["mode"] = 1; }, E::malformed},
        {"extra key ignored", [](json& j) { j["hdr"] = true; }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, so that changes do not pile up.
        auto j = validConfig();
        c.change(j);
        EXPECT_EQ(errorOf(j, Config::decode), c.error) << c.what;
    }
}

TEST(ConfigDecode, RoundTrip) {
    // The scale is the nearest double below 3, so an encoder that rounded to fewer digits would
    // return 3 and fail the comparison. The rid is above the signed 32-bit maximum of 2147483647.
    const Config config{.w = 2532,
                        .h = 1170,
                        .fps = 60,
                        .mode = StreamMode::extend,
                        .cropTop = 74,
                        .scale = 2.9999999999999996,
                        .rid = 4000000000u};
    EXPECT_EQ(Config::decode(config.encoded()), config);
    // Size is judged on the bytes as received, before any parsing.
    auto padded = config.encoded();
    // Leading spaces are legal JSON, so the padding changes only the size, to exactly 4097 bytes.
    // The subtraction needs an encoded message no longer than that.
    padded.insert(padded.begin(), 4097 - padded.size(), ' ');
    EXPECT_EQ(test::caseThrown<HandshakeError>([&] { Config::decode(padded); }),
              HandshakeError::tooLarge);
    // One space fewer makes 4096 bytes, the largest size accepted.
    padded.erase(padded.begin());
    EXPECT_EQ(Config::decode(padded), config);
}

TEST(ConfigEncode, DoesNotValidate) {
    // Decoding would refuse this fps, and also a mirror mode with a crop, yet encoding writes the
    // values unchanged.
    const Config bad{
        .w = 1, .h = 1, .fps = 0, .mode = StreamMode::mirror, .cropTop = 5, .scale = 9, .rid = 1};
    const auto j = json::parse(bad.encoded());
    EXPECT_EQ(j["w"], 1);
    EXPECT_EQ(j["cropTop"], 5);
    EXPECT_EQ(j["mode"], "mirror");
}

TEST(ResizeRequestDecode, ChecksInOrder) {
    using E = HandshakeError;
    struct Case {
        json j;
        std::optional<E::Case> error;
    };
    // The third case has both a height over 8192 and a scale of 0, and must report the dimensions.
    // A scale given as a string is malformed, not out of range.
    const Case cases[] = {
        {{{"w", 1170}, {"h", 2532}, {"scale", 3}, {"rid", 7}}, std::nullopt},
        {{{"w", 1170}, {"h", 2532}, {"scale", 3}}, E::malformed},
        {{{"w", 1170}, {"h", 8193}, {"scale", 0}, {"rid", 7}}, E::invalidDimensions},
        {{{"w", 1170}, {"h", 2532}, {"scale", 0}, {"rid", 7}}, E::invalidScale},
        {{{"w", 1170}, {"h", 2532}, {"scale", "3"}, {"rid", 7}}, E::malformed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(c.j, ResizeRequest::decode), c.error) << c.j.dump();
    }
    // Valid JSON that is not an object counts as malformed too.
    EXPECT_EQ(errorOf(json::parse(R"("x")"), ResizeRequest::decode), E::malformed);
    // Spaces alone are not valid JSON either, so tooLarge here shows that the size is tested
    // before parsing.
    EXPECT_EQ(test::caseThrown<HandshakeError>([] { ResizeRequest::decode(Bytes(4097, ' ')); }),
              E::tooLarge);
    const ResizeRequest request{.w = 2048, .h = 1536, .scale = 2, .rid = 3};
    EXPECT_EQ(ResizeRequest::decode(request.encoded()), request);
}
