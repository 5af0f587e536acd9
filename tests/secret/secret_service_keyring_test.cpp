// The real keyring client against a private session bus: it may report the service absent only
// when nothing on the bus can answer for it; an owner that fails or never answers is an error, and
// no key file is made.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/secret/key_file.h"
#include "platform/secret/keyring_deadline.h"
#include "platform/secret/secret_service_vault.h"
#include "platform/secret/user_key.h"
#include "secret/temp_folder.h"

extern char** environ;

namespace kestrel::platform {
namespace {

using kestrel::testing::TempFolder;
using State = KeyVault::State;
namespace fs = std::filesystem;

// A bus daemon of our own with no service files, so that nothing on it is started on demand.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& folder) : socket_(folder / "bus") {
    fs::path config = folder / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket_.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                             "</policy></busconfig>";
    std::string config_arg = "--config-file=" + config.string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && fs::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Ignores every call sent to it, as a service that is still starting or waits on a prompt.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// A connection of the test's own that owns the keyring service's name.
class NameOwner {
 public:
  NameOwner(const std::string& address, bool answers) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    if (!answers) g_dbus_connection_add_filter(connection_, swallow_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      g_variant_unref(reply);
    }
  }
  ~NameOwner() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool owned() const { return owned_; }

 private:
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

// One test, in this order: the session bus is a process-wide connection, and the keyring client
// may keep what it opened.
TEST(SecretServiceKeyring, AbsentOnlyWhenNothingCanAnswer) {
  TempFolder folder;
  auto keyring = secret_service_keyring();

  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder.path() / "none").string()).c_str(),
           1);
  auto no_bus = keyring->fetch();
  EXPECT_EQ(no_bus.state, State::no_service) << no_bus.detail;
  EXPECT_TRUE(no_bus.detail.starts_with("no session bus")) << no_bus.detail;

  PrivateBus bus(folder.path());
  ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  auto no_owner = keyring->fetch();
  EXPECT_EQ(no_owner.state, State::no_service) << no_owner.detail;
  EXPECT_EQ(no_owner.detail, "no Secret Service on the session bus");

  {
    NameOwner broken(bus.address(), true);
    ASSERT_TRUE(broken.owned());
    auto failing = keyring->fetch();
    EXPECT_EQ(failing.state, State::failed) << failing.detail;
  }

  NameOwner silent(bus.address(), false);
  ASSERT_TRUE(silent.owned());
  auto patient = keyring_with_deadline(keyring, std::chrono::milliseconds(200));
  auto late = patient->fetch();
  EXPECT_EQ(late.state, State::failed);
  EXPECT_EQ(late.detail, "the keyring did not answer within 200 ms");
  auto key = load_user_key(folder.app_data(), patient.get());
  EXPECT_FALSE(key.ok());
  EXPECT_FALSE(fs::exists(key_file_path(folder.app_data())));
}

}  // namespace
}  // namespace kestrel::platform
