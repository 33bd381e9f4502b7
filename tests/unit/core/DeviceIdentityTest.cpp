#include "core/DeviceIdentity.hpp"
#include "fakes/MemoryPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace tevorin;

namespace {

TEST(DeviceIdentity, NamedStudentGetsSimIDAndStoresNothing) {
    platform::fake::MemoryPreferenceStore prefs;
    EXPECT_EQ(core::resolveDeviceID(std::string("Alice"), prefs), "sim-Alice");
    EXPECT_FALSE(prefs.contains(core::kDeviceIDKey));
}

TEST(DeviceIdentity, UnnamedStudentCreatesOneStableUUID) {
    platform::fake::MemoryPreferenceStore prefs;
    const auto first = core::resolveDeviceID(std::nullopt, prefs);
    EXPECT_TRUE(
        std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << first;
    EXPECT_EQ(prefs.string(core::kDeviceIDKey), first);
    // Empty name counts as absent, and the stored ID is reused.
    EXPECT_EQ(core::resolveDeviceID(std::string(""), prefs), first);
    EXPECT_NE(core::makeUUIDText(), core::makeUUIDText());
}

TEST(DeviceIdentity, DefaultNameFallsBackToHostThenMac) {
    auto host = [] { return std::optional<std::string>("lab-07"); };
    auto noHost = [] { return std::optional<std::string>(); };
    EXPECT_EQ(core::defaultDeviceName(std::string("Alice"), host), "Alice");
    EXPECT_EQ(core::defaultDeviceName(std::nullopt, host), "lab-07");
    EXPECT_EQ(core::defaultDeviceName(std::string(""), noHost), "Mac");
}

} // namespace
