#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/secret/key_file.h"
#include "platform/secret/secret_protector.h"
#include "platform/secret/user_key.h"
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

// A keyring that answers as told and remembers what it was given.
class FakeVault : public KeyVault {
 public:
  explicit FakeVault(State state) : state_(state) {}
  Lookup fetch() override {
    ++fetches;
    Lookup lookup;
    lookup.state = state_;
    lookup.key = key;
    lookup.detail = "no session bus";
    return lookup;
  }
  Status store(const ProtectionKey& given) override {
    ++stores;
    if (refuse_store) return fail("the collection is read-only");
    key = given;
    state_ = State::found;
    return {};
  }
  ProtectionKey key{};
  bool refuse_store = false;
  int fetches = 0;
  int stores = 0;

 private:
  State state_;
};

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

TEST(UserKey, KeyringIsUsedWhenItCanBe) {
  TempFolder folder;
  auto vault = std::make_shared<FakeVault>(KeyVault::State::absent);
  std::string sealed;
  {
    SecretProtector first(folder.app_data(), vault);
    sealed = *first.protect("sk");
  }
  EXPECT_EQ(vault->stores, 1);
  EXPECT_FALSE(fs::exists(key_file_path(folder.app_data())));
  // A later start finds the stored key and makes no new one.
  SecretProtector second(folder.app_data(), vault);
  EXPECT_EQ(*second.unprotect(sealed), std::optional<std::string>("sk"));
  EXPECT_EQ(vault->stores, 1);
}

TEST(UserKey, KeyFileIsTheFallback) {
  struct Case {
    const char* name;
    KeyVault::State state;
    bool refuse_store;
  };
  const Case cases[] = {
      {"keyring unavailable", KeyVault::State::unavailable, false},
      {"keyring refuses to store", KeyVault::State::absent, true},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    auto vault = std::make_shared<FakeVault>(c.state);
    vault->refuse_store = c.refuse_store;
    SecretProtector protector(folder.app_data(), vault);
    std::string sealed = *protector.protect("sk");
    EXPECT_TRUE(fs::exists(key_file_path(folder.app_data()))) << c.name;

    // Once the file exists it is the key, whatever the keyring says later.
    auto recovered = std::make_shared<FakeVault>(KeyVault::State::found);
    recovered->key.fill(0x42);
    SecretProtector later(folder.app_data(), recovered);
    EXPECT_EQ(*later.unprotect(sealed), std::optional<std::string>("sk")) << c.name;
    EXPECT_EQ(recovered->fetches, 0) << c.name;
  }
}

TEST(UserKey, KeyIsLookedUpOncePerProtector) {
  TempFolder folder;
  auto vault = std::make_shared<FakeVault>(KeyVault::State::found);
  vault->key.fill(0x17);
  SecretProtector protector(folder.app_data(), vault);
  std::string sealed = *protector.protect("a");
  ASSERT_TRUE(protector.unprotect(sealed).ok());
  ASSERT_TRUE(protector.protect("b").ok());
  EXPECT_EQ(vault->fetches, 1);
}

}  // namespace
}  // namespace kestrel::platform
