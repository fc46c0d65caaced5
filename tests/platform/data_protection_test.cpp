#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

class DataProtectionTest : public test::TempHomeTest {
protected:
    DataProtectionTest() { platform::set_key_store(platform::KeyStore::FileOnly); }
    ~DataProtectionTest() override { platform::set_key_store(platform::KeyStore::SecretService); }
};

TEST_F(DataProtectionTest, SealOpensOnlyUnaltered) {
    for (std::string plain : {std::string(), std::string("tok"), std::string(1000, 'x'), std::string("\0\xff", 2)}) {
        auto sealed = platform::protect(plain);
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(platform::looks_protected(*sealed));
        EXPECT_EQ(sealed->find("tok"), std::string::npos);
        EXPECT_EQ(platform::unprotect(*sealed), plain);
        EXPECT_NE(platform::protect(plain), sealed) << "a fresh nonce for every seal";
        for (size_t i : {size_t(0), size_t(1), size_t(13), sealed->size() - 1}) {
            std::string altered = *sealed;
            altered[i] ^= 0x01;
            EXPECT_FALSE(platform::unprotect(altered)) << "byte " << i;
        }
        EXPECT_FALSE(platform::unprotect(sealed->substr(0, sealed->size() - 1)));
    }
}

TEST_F(DataProtectionTest, AnotherUsersKeyDoesNotOpen) {
    auto sealed = platform::protect("tok-secret");
    ASSERT_TRUE(sealed);
    test::TempDir other;
    env_.set("XDG_CONFIG_HOME", other.path().string());
    platform::set_key_store(platform::KeyStore::FileOnly);
    EXPECT_FALSE(platform::unprotect(*sealed));
}

}  // namespace
}  // namespace tarvo
