#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/secret/key_file.h"
#include "platform/secret/keyring_deadline.h"
#include "platform/secret/secret_protector.h"
#include "platform/secret/user_key.h"
#include "secret/fake_keyring.h"
#include "secret/temp_folder.h"

namespace kestrel::platform {
namespace {

using kestrel::testing::TempFolder;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using State = KeyVault::State;
using kestrel::testing::FakeKeyring;
constexpr auto kDeadline = std::chrono::milliseconds(100);

ProtectionKey filled(std::uint8_t byte) {
  ProtectionKey key{};
  key.fill(byte);
  return key;
}

TEST(KeyFile, IsCreatedPrivateOnFirstUse) {
  TempFolder folder;
  ::umask(022);
  SecretProtector protector(folder.app_data(), nullptr);
  ASSERT_TRUE(protector.protect("sk").ok());
  EXPECT_EQ(mode_of(key_folder(folder.app_data())), 0700u);
  EXPECT_EQ(mode_of(key_file_path(folder.app_data())), 0600u);
  EXPECT_EQ(fs::file_size(key_file_path(folder.app_data())), kProtectionKeySize);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_folder(folder.app_data())),
                          fs::directory_iterator()),
            1);
}

TEST(KeyFile, LooseFolderIsMadePrivate) {
  TempFolder folder;
  fs::create_directories(key_folder(folder.app_data()));
  ::chmod(key_folder(folder.app_data()).c_str(), 0755);
  SecretProtector protector(folder.app_data(), nullptr);
  ASSERT_TRUE(protector.protect("sk").ok());
  EXPECT_EQ(mode_of(key_folder(folder.app_data())), 0700u);
}

TEST(KeyFile, IsReusedByALaterProtector) {
  TempFolder folder;
  std::string sealed;
  {
    SecretProtector first(folder.app_data(), nullptr);
    auto protected_text = first.protect("豆包密钥");
    ASSERT_TRUE(protected_text.ok()) << protected_text.error();
    sealed = *protected_text;
  }
  SecretProtector second(folder.app_data(), nullptr);
  auto plain = second.unprotect(sealed);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, std::optional<std::string>("豆包密钥"));
}

TEST(KeyFile, DamagedKeyIsAnErrorNotAnEmptySecret) {
  const std::size_t sizes[] = {0, kProtectionKeySize - 1, kProtectionKeySize + 1};
  for (std::size_t size : sizes) {
    TempFolder folder;
    std::string sealed;
    {
      SecretProtector before(folder.app_data(), nullptr);
      sealed = *before.protect("sk");
    }
    std::ofstream(key_file_path(folder.app_data()), std::ios::binary | std::ios::trunc)
        << std::string(size, 'k');
    SecretProtector after(folder.app_data(), nullptr);
    auto plain = after.unprotect(sealed);
    ASSERT_FALSE(plain.ok()) << size;
    EXPECT_NE(plain.error().find("damaged"), std::string::npos) << plain.error();
    EXPECT_FALSE(after.protect("sk").ok()) << size;
    // The damaged file is left for the operator; replacing it would hide the loss.
    EXPECT_EQ(fs::file_size(key_file_path(folder.app_data())), size);
  }
}

TEST(KeyFile, UnusableFolderNamesWhatFailed) {
  TempFolder folder;
  std::ofstream(folder.app_data()) << "a file where the folder should be";
  SecretProtector protector(folder.app_data(), nullptr);
  auto sealed = protector.protect("sk");
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.error().find(folder.app_data().string()), std::string::npos) << sealed.error();
}

// The first use of the key for each answer of the keyring, with and without a key file from an
// earlier run. A new key is made only where no key can exist yet; a keyring that cannot be read
// leaves nothing behind, so that it is asked again.
TEST(UserKey, EachKeyringAnswer) {
  enum class Outcome { keyring_key, new_key_in_keyring, new_key_file, error };
  struct Case {
    const char* name;
    State state;
    bool slow;
    bool refuse_store;
    Outcome outcome;
    const char* error;
  };
  const Case cases[] = {
      {"found", State::found, false, false, Outcome::keyring_key, ""},
      {"absent", State::absent, false, false, Outcome::new_key_in_keyring, ""},
      {"absent, the keyring refuses the new key", State::absent, false, true, Outcome::error,
       "the keyring did not keep a new protection key: the collection is read-only"},
      {"never set up by this user", State::unused, false, false, Outcome::new_key_file, ""},
      {"no service", State::no_service, false, false, Outcome::new_key_file, ""},
      {"error", State::failed, false, false, Outcome::error, "the fake keyring says"},
      {"time-out", State::found, true, false, Outcome::error,
       "the keyring did not answer within 100 ms"},
  };
  for (bool with_key_file : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_key_file ? ", with a key file" : ""));
      TempFolder folder;
      if (with_key_file) {
        ASSERT_TRUE(create_key_file(folder.app_data(), filled(0x99)).ok());
      }
      auto keyring = std::make_shared<FakeKeyring>(c.state, 0x42);
      if (c.refuse_store) keyring->refuse_store();
      if (c.slow) keyring->hold();
      auto vault = keyring_with_deadline(keyring, kDeadline);

      auto key = load_user_key(folder.app_data(), vault.get());
      keyring->release();
      auto file_key = read_key_file(folder.app_data());
      ASSERT_TRUE(file_key.ok()) << file_key.error();

      if (with_key_file) {
        ASSERT_TRUE(key.ok()) << key.error();
        EXPECT_EQ(*key, filled(0x99));
        EXPECT_EQ(keyring->fetches(), 0);
        continue;
      }
      switch (c.outcome) {
        case Outcome::keyring_key:
          ASSERT_TRUE(key.ok()) << key.error();
          EXPECT_EQ(*key, filled(0x42));
          EXPECT_EQ(keyring->stores(), 0);
          EXPECT_FALSE(*file_key);
          break;
        case Outcome::new_key_in_keyring:
          ASSERT_TRUE(key.ok()) << key.error();
          EXPECT_EQ(keyring->stores(), 1);
          EXPECT_EQ(*key, keyring->key());
          EXPECT_FALSE(*file_key);
          break;
        case Outcome::new_key_file:
          ASSERT_TRUE(key.ok()) << key.error();
          ASSERT_TRUE(*file_key);
          EXPECT_EQ(*key, **file_key);
          EXPECT_EQ(keyring->stores(), 0);
          break;
        case Outcome::error:
          ASSERT_FALSE(key.ok());
          EXPECT_NE(key.error().find(c.error), std::string::npos) << key.error();
          EXPECT_FALSE(*file_key);
          break;
      }
    }
  }
}

// A keyring that is slow once (an unlock prompt, a service still starting) costs that run its
// keys, never the keys themselves.
TEST(UserKey, KeyringKeySurvivesARunThatTimedOut) {
  TempFolder folder;
  auto keyring = std::make_shared<FakeKeyring>(State::found, 0x5a);
  std::string sealed;
  {
    SecretProtector first(folder.app_data(), keyring_with_deadline(keyring, kDeadline));
    sealed = *first.protect("sk");
  }
  keyring->hold();
  {
    SecretProtector slow(folder.app_data(), keyring_with_deadline(keyring, kDeadline));
    auto plain = slow.unprotect(sealed);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "the keyring did not answer within 100 ms");
    EXPECT_FALSE(slow.protect("another key").ok());
    EXPECT_FALSE(fs::exists(key_file_path(folder.app_data())));
    // No key was kept for the run: once the keyring answers, the same run reads the text.
    keyring->release();
    EXPECT_EQ(*slow.unprotect(sealed), std::optional<std::string>("sk"));
  }
  SecretProtector next(folder.app_data(), keyring_with_deadline(keyring, kDeadline));
  EXPECT_EQ(*next.unprotect(sealed), std::optional<std::string>("sk"));
}

TEST(UserKey, KeyFileOfAnEarlierRunWinsOverTheKeyring) {
  TempFolder folder;
  std::string sealed;
  {
    auto none = std::make_shared<FakeKeyring>(State::no_service);
    SecretProtector first(folder.app_data(), none);
    sealed = *first.protect("sk");
  }
  // The keyring that appears later holds another key; the texts depend on the file's.
  auto recovered = std::make_shared<FakeKeyring>(State::found, 0x42);
  SecretProtector later(folder.app_data(), recovered);
  EXPECT_EQ(*later.unprotect(sealed), std::optional<std::string>("sk"));
  EXPECT_EQ(recovered->fetches(), 0);
}

// A look-up that outlives its caller's wait is not asked again while it runs (that would stack
// unlock prompts), and its late key is what the next caller gets.
TEST(KeyringDeadline, LateAnswerIsTakenByTheNextLookUp) {
  auto keyring = std::make_shared<FakeKeyring>(State::found, 0x21);
  keyring->hold();
  auto vault = keyring_with_deadline(keyring, std::chrono::milliseconds(50));
  auto first = vault->fetch();
  EXPECT_EQ(first.state, State::failed);
  EXPECT_EQ(first.detail, "the keyring did not answer within 50 ms");
  EXPECT_EQ(vault->fetch().state, State::failed);
  EXPECT_EQ(keyring->fetches(), 1);

  keyring->release();
  auto late = vault->fetch();
  EXPECT_EQ(late.state, State::found);
  EXPECT_EQ(late.key, filled(0x21));
  EXPECT_EQ(keyring->fetches(), 1);
  // Once taken, the next look-up asks the keyring again.
  EXPECT_EQ(vault->fetch().state, State::found);
  EXPECT_EQ(keyring->fetches(), 2);
}

// A store behind an unlock prompt outlives its caller's wait and lands later. Meanwhile the
// keyring still answers look-ups without a key, and the next caller makes and stores a key of its
// own. Whichever key a caller was given is the one the keyring keeps, late store or not.
TEST(KeyringDeadline, LateStoreNeverReplacesAKeyStoredAfterIt) {
  TempFolder folder;
  auto keyring = std::make_shared<FakeKeyring>(State::absent);
  auto vault = keyring_with_deadline(keyring, std::chrono::milliseconds(50));
  keyring->hold_next_store();
  auto first = load_user_key(folder.app_data(), vault.get());
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("did not answer within 50 ms"), std::string::npos) << first.error();

  auto second = load_user_key(folder.app_data(), vault.get());
  keyring->release_store();

  Result<ProtectionKey> settled = fail("not asked yet");
  for (int i = 0; i < 100 && !settled.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    settled = load_user_key(folder.app_data(), vault.get());
  }
  ASSERT_TRUE(settled.ok()) << settled.error();
  // Time for any store still on its way to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(keyring->key(), *settled);
  if (second.ok()) {
    EXPECT_EQ(*second, *settled) << "a key handed out was replaced";
  }
  EXPECT_FALSE(keyring->gave_up());
  EXPECT_FALSE(fs::exists(key_file_path(folder.app_data())));
}

TEST(UserKey, KeyIsLookedUpOncePerProtector) {
  TempFolder folder;
  auto vault = std::make_shared<FakeKeyring>(State::found, 0x17);
  SecretProtector protector(folder.app_data(), vault);
  std::string sealed = *protector.protect("a");
  ASSERT_TRUE(protector.unprotect(sealed).ok());
  ASSERT_TRUE(protector.protect("b").ok());
  EXPECT_EQ(vault->fetches(), 1);
}

}  // namespace
}  // namespace kestrel::platform
