/*
 * Tests sealing with the platform's protect and unprotect when the key is kept in a file under a
 * temporary home. They check that a seal opens only unaltered, whole, and with the key of the same
 * config folder. They also check that the key file is created by the first seal and not by lookups
 * or failed opens. Each test leaves the key store set back to SecretService.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

class DataProtectionTest : public test::TempHomeTest {
protected:
    // FileOnly keeps the key in a file under the temporary home instead of the desktop keyring.
    DataProtectionTest() { platform::set_key_store(platform::KeyStore::FileOnly); }
    // Restoring SecretService here keeps the FileOnly setting from leaking into later tests.
    ~DataProtectionTest() override { platform::set_key_store(platform::KeyStore::SecretService); }
};

TEST_F(DataProtectionTest, SealOpensOnlyUnaltered) {
    // Covers empty input, a short token, a long run and binary bytes with an embedded NUL and 0xff
    // (length given so the NUL is kept).
    for (std::string plain : {std::string(), std::string("tok"), std::string(1000, 'x'), std::string("\0\xff", 2)}) {
        auto sealed = platform::protect(plain);
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(platform::looks_protected(*sealed));
        // The token's text must not appear in clear anywhere in the sealed form.
        EXPECT_EQ(sealed->find("tok"), std::string::npos);
        EXPECT_EQ(platform::unprotect(*sealed), plain);
        // Sealing the same plaintext twice must give two different results.
        EXPECT_NE(platform::protect(plain), sealed) << "a fresh nonce for every seal";
        // Flips the low bit of the first, second, fourteenth and last byte; every such copy must
        // fail to open, so even the empty seal must exceed 13 bytes.
        for (size_t i : {size_t(0), size_t(1), size_t(13), sealed->size() - 1}) {
            std::string altered = *sealed;
            altered[i] ^= 0x01;
            EXPECT_FALSE(platform::unprotect(altered)) << "byte " << i;
        }
        // A seal missing its last byte must be refused too.
        EXPECT_FALSE(platform::unprotect(sealed->substr(0, sealed->size() - 1)));
    }
}

TEST_F(DataProtectionTest, AnotherUsersKeyDoesNotOpen) {
    auto sealed = platform::protect("tok-secret");
    ASSERT_TRUE(sealed);
    test::TempDir other;
    // A fresh config folder holds no key, and calling set_key_store again drops whatever key was
    // looked up before.
    env_.set("XDG_CONFIG_HOME", other.path().string());
    platform::set_key_store(platform::KeyStore::FileOnly);
    EXPECT_FALSE(platform::unprotect(*sealed));
}

// Looking the key up and opening a seal make no key; the first seal makes it.
TEST_F(DataProtectionTest, TheKeyIsMadeOnlyWhenSomethingIsSealed) {
    // Seal once under another config folder, so there is a value that this home's key cannot open.
    test::TempDir other;
    env_.set("XDG_CONFIG_HOME", other.path().string());
    platform::set_key_store(platform::KeyStore::FileOnly);
    const auto foreign = platform::protect("tok-other");
    ASSERT_TRUE(foreign);

    // Back to the home's own config folder, which has no key yet.
    env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    platform::set_key_store(platform::KeyStore::FileOnly);
    const auto key_folder = home() / ".config" / "TarvoStudio";
    // With no key file, fetch_key reports Unavailable within its ten-second wait rather than
    // making one.
    EXPECT_EQ(platform::fetch_key(std::chrono::seconds(10)), platform::KeyAvailability::Unavailable);
    EXPECT_FALSE(platform::unprotect(*foreign));
    EXPECT_FALSE(platform::current_key_place());
    EXPECT_FALSE(std::filesystem::exists(key_folder)) << "a key was made with nothing sealed";

    const auto sealed = platform::protect("tok-mine");
    ASSERT_TRUE(sealed);
    // Only this first seal writes the key file.
    EXPECT_TRUE(std::filesystem::exists(key_folder / "key"));
    EXPECT_EQ(platform::fetch_key(std::chrono::seconds(10)), platform::KeyAvailability::Ready);
    EXPECT_EQ(platform::current_key_place(), platform::KeyPlace::File);
    EXPECT_EQ(platform::unprotect(*sealed), "tok-mine");

    // The next process finds that key and opens with it, making none.
    platform::set_key_store(platform::KeyStore::FileOnly);
    EXPECT_EQ(platform::unprotect(*sealed), "tok-mine");
}

}  // namespace
}  // namespace tarvo
