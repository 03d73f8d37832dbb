#include "platform/base/config.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qv::PlatformConfig;

// A platform file, which error texts call "FILE".
class ConfigFile : public ::testing::Test {
 protected:
    ConfigFile() : path_(testing::TempDir() + "lda-config-" + std::to_string(getpid())) {}
    ~ConfigFile() override { std::remove(path_.c_str()); }

    PlatformConfig read(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        return qv::load_platform_config(path_);
    }

    std::string fault_of(const std::string& text) {
        try {
            read(text);
        } catch (const std::runtime_error& error) {
            return reason(error);
        }
        return "accepted";
    }

    std::string reason(const std::runtime_error& error) const {
        std::string what = error.what();
        if (what.starts_with(path_)) {
            what.replace(0, path_.size(), "FILE");
        }
        return what;
    }

    std::string path_;
};

void expect_defaults(const PlatformConfig& config) {
    EXPECT_EQ(config.switch_kind, PlatformConfig::Switch::kEmbedded);
    EXPECT_EQ(config.store, PlatformConfig::Store::kMemory);
    EXPECT_EQ(config.bridge, "br0");
    EXPECT_EQ(config.max_addresses, 65536u);
    EXPECT_EQ(config.redis.socket, "/run/redis/redis-server.sock");
    EXPECT_EQ(config.redis.user, "");
    EXPECT_EQ(config.redis.password_file, "");
    EXPECT_EQ(config.cli_socket, "/run/lda/cli.sock");
    EXPECT_EQ(config.cli_max_sessions, 64u);
    EXPECT_EQ(config.cli_idle_timeout_s, 1800u);
    EXPECT_EQ(config.startup_config, "");
    EXPECT_EQ(config.log_dir, "");
    EXPECT_EQ(config.capabilities, "");
    EXPECT_EQ(config.embedded_ports, 24u);
    EXPECT_EQ(config.speed, 1.0);
    EXPECT_EQ(config.role, PlatformConfig::Role::kSolo);
    EXPECT_EQ(config.lease_ms, 3000u);
    EXPECT_EQ(config.tarn_state, "/var/lib/lda/tarn");
    EXPECT_EQ(config.metrics_listen, "");
    EXPECT_EQ(config.netconf_write_group, "");
    EXPECT_FALSE(config.log_structured);
}

TEST_F(ConfigFile, EmptyFileMeansTheDefaults) {
    expect_defaults(read(""));
}

TEST_F(ConfigFile, InstalledFileShowsTheDefaults) {
    expect_defaults(qv::load_platform_config(LDA_PACKAGING_DIR "/lda.toml"));
}

TEST_F(ConfigFile, EveryKeyIsRead) {
    const PlatformConfig config = read(R"(
switch = "embedded"
store = "redis"
linux.bridge = "lab"
linux.max_addresses = 2048
[redis]
socket = "/tmp/redis.sock"
user = "agent"
password_file = "/tmp/password"
[cli]
socket = "cli.sock"
max_sessions = 1024
idle_timeout = 0
[embedded]
ports = 4096
[files]
startup_config = "/tmp/startup.cfg"
log_dir = "/tmp/log"
capabilities = "/tmp/cap.toml"
[log]
structured = true
[clock]
speed = 60
[role]
mode = "lease"
lease_ms = 60000
[tarn]
state = "/tmp/tarn"
[metrics]
listen = "127.0.0.1:9464"
[netconf]
write_group = "operators"
)");
    EXPECT_EQ(config.store, PlatformConfig::Store::kRedis);
    EXPECT_EQ(config.bridge, "lab");
    EXPECT_EQ(config.max_addresses, 2048u);
    EXPECT_EQ(config.redis.socket, "/tmp/redis.sock");
    EXPECT_EQ(config.redis.user, "agent");
    EXPECT_EQ(config.redis.password_file, "/tmp/password");
    EXPECT_EQ(config.cli_socket, "cli.sock");
    EXPECT_EQ(config.cli_max_sessions, 1024u);
    EXPECT_EQ(config.cli_idle_timeout_s, 0u);
    EXPECT_EQ(config.embedded_ports, 4096u);
    EXPECT_EQ(config.startup_config, "/tmp/startup.cfg");
    EXPECT_EQ(config.log_dir, "/tmp/log");
    EXPECT_EQ(config.capabilities, "/tmp/cap.toml");
    EXPECT_EQ(config.speed, 60.0);
    EXPECT_EQ(config.role, PlatformConfig::Role::kLease);
    EXPECT_EQ(config.lease_ms, 60000u);
    EXPECT_EQ(config.tarn_state, "/tmp/tarn");
    EXPECT_EQ(config.metrics_listen, "127.0.0.1:9464");
    EXPECT_EQ(config.netconf_write_group, "operators");
    EXPECT_TRUE(config.log_structured);
}

TEST_F(ConfigFile, StructuredIsTrueOrFalse) {
    EXPECT_FALSE(read("[log]\nstructured = false\n").log_structured);
    for (const char* value : {"1", "\"true\"", "[true]"}) {
        EXPECT_EQ(fault_of(std::string("[log]\nstructured = ") + value),
                  "FILE:2: log.structured must be true or false");
    }
    EXPECT_EQ(fault_of("[log]\nstructure = true"), "FILE:2: unknown key 'log.structure'");
}

TEST_F(ConfigFile, MetricsAreServedOnALoopbackAddressOnly) {
    EXPECT_EQ(read("[metrics]\nlisten = \"127.255.0.9:1\"\n").metrics_listen, "127.255.0.9:1");
    EXPECT_EQ(read("[metrics]\nlisten = \"127.0.0.1:65535\"\n").metrics_listen, "127.0.0.1:65535");
    for (const char* address : {"",
                                "127.0.0.1",
                                "127.0.0.1:",
                                ":9464",
                                "9464",
                                "0.0.0.0:9464",
                                "128.0.0.1:9464",
                                "126.255.255.255:9464",
                                "192.0.2.1:9464",
                                "localhost:9464",
                                "[::1]:9464",
                                "127.0.0.1:0",
                                "127.0.0.1:65536",
                                "127.0.0.1:09464",
                                "127.0.0.1:+9464",
                                "127.0.0.1:94 64",
                                "127.0.0.1:9464 ",
                                "127.0.0.1:9464,127.0.0.1:9465",
                                "127.0.0.1:9464s",
                                "127.1:9464",
                                "/run/lda/metrics.sock"}) {
        EXPECT_EQ(fault_of("[metrics]\nlisten = \"" + std::string(address) + "\"\n"),
                  "FILE:2: metrics.listen must be a loopback address and a port, such as "
                  "\"127.0.0.1:9464\"")
            << address;
    }
}

TEST_F(ConfigFile, WriteGroupIsTheNameOfAGroup) {
    for (const char* const name : {"", "a b", "a:b", "a,b", "abcdefghijabcdefghijabcdefghijabc"}) {
        EXPECT_EQ(fault_of(std::string("[netconf]\nwrite_group = \"") + name + "\""),
                  "FILE:2: netconf.write_group must be the name of a group, 1 to 32 characters");
    }
    EXPECT_EQ(
        read("[netconf]\nwrite_group = \"abcdefghijabcdefghijabcdefghijab\"").netconf_write_group,
        "abcdefghijabcdefghijabcdefghijab");
}

TEST_F(ConfigFile, LinuxSwitchAndMemoryStoreGoTogether) {
    const PlatformConfig config = read("switch = \"linux\"\nstore = \"memory\"\n");
    EXPECT_EQ(config.switch_kind, PlatformConfig::Switch::kLinux);
    EXPECT_EQ(config.store, PlatformConfig::Store::kMemory);
}

TEST_F(ConfigFile, UnknownKeyIsRefusedWithItsLine) {
    EXPECT_EQ(fault_of("store = \"memory\"\ncolour = \"red\"\n"), "FILE:2: unknown key 'colour'");
    EXPECT_EQ(fault_of("[redis]\n\nport = 6379\n"), "FILE:3: unknown key 'redis.port'");
    EXPECT_EQ(fault_of("[tables]\n"), "FILE:1: unknown key 'tables'");
}

TEST_F(ConfigFile, UnknownChoiceIsRefusedWithTheKnownOnes) {
    EXPECT_EQ(fault_of("switch = \"tokamak\"\n"),
              "FILE:1: switch must be \"embedded\" or \"linux\", not \"tokamak\"");
    EXPECT_EQ(fault_of("switch = \"emb\"\n"),
              "FILE:1: switch must be \"embedded\" or \"linux\", not \"emb\"");
    EXPECT_EQ(fault_of("switch = \"\"\n"),
              "FILE:1: switch must be \"embedded\" or \"linux\", not \"\"");
    EXPECT_EQ(fault_of("\nstore = \"disk\"\n"),
              "FILE:2: store must be \"memory\" or \"redis\", not \"disk\"");
    EXPECT_EQ(fault_of("[role]\nmode = \"Solo\"\n"),
              "FILE:2: role.mode must be \"solo\" or \"lease\", not \"Solo\"");
}

TEST_F(ConfigFile, LeaseLastsFromASecondToAMinute) {
    EXPECT_EQ(read("[role]\nlease_ms = 1000\n").lease_ms, 1000u);
    for (const char* const bad : {"999", "60001", "-1", "1000.0", "\"3000\""}) {
        EXPECT_EQ(fault_of(std::string("[role]\nlease_ms = ") + bad + "\n"),
                  "FILE:2: role.lease_ms must be a whole number from 1000 to 60000");
    }
}

TEST_F(ConfigFile, WrongTypeIsRefused) {
    EXPECT_EQ(fault_of("switch = 1\n"), "FILE:1: switch must be a text in quotes");
    EXPECT_EQ(fault_of("[files]\nlog_dir = [\"a\"]\n"),
              "FILE:2: files.log_dir must be a text in quotes");
    EXPECT_EQ(fault_of("clock = 60\n"), "FILE:1: clock must be a table, written [clock]");
    EXPECT_EQ(fault_of("[[cli]]\nsocket = \"a\"\n"), "FILE:1: cli must be a table, written [cli]");
    EXPECT_EQ(fault_of("[clock]\nspeed = \"fast\"\n"),
              "FILE:2: clock.speed must be a number above 0 and up to 10000");
    EXPECT_EQ(fault_of("[clock]\nspeed = true\n"),
              "FILE:2: clock.speed must be a number above 0 and up to 10000");
    EXPECT_EQ(fault_of("[embedded]\nports = 24.0\n"),
              "FILE:2: embedded.ports must be a whole number from 1 to 4096");
}

TEST_F(ConfigFile, ValueOutOfRangeIsRefused) {
    const char* const ports = "FILE:2: embedded.ports must be a whole number from 1 to 4096";
    EXPECT_EQ(fault_of("[embedded]\nports = 0\n"), ports);
    EXPECT_EQ(fault_of("[embedded]\nports = 4097\n"), ports);
    EXPECT_EQ(fault_of("[embedded]\nports = -1\n"), ports);
    const char* const speed = "FILE:2: clock.speed must be a number above 0 and up to 10000";
    EXPECT_EQ(fault_of("[clock]\nspeed = 0\n"), speed);
    EXPECT_EQ(fault_of("[clock]\nspeed = -2.5\n"), speed);
    EXPECT_EQ(fault_of("[clock]\nspeed = 10001\n"), speed);
    EXPECT_EQ(fault_of("[clock]\nspeed = inf\n"), speed);
    EXPECT_EQ(fault_of("[clock]\nspeed = nan\n"), speed);
}

TEST_F(ConfigFile, ValuesAtTheirLimitsAreTaken) {
    const std::string path(107, 's');
    const PlatformConfig least = read(
        "[linux]\nbridge = \"fifteen-letters\"\nmax_addresses = 1024\n[redis]\nsocket = \"" + path +
        "\"\n[cli]\nmax_sessions = 1\nidle_timeout = 0\n[embedded]\nports = 1\n"
        "[clock]\nspeed = 0.001\n");
    EXPECT_EQ(least.bridge, "fifteen-letters");
    EXPECT_EQ(least.redis.socket, path);
    EXPECT_EQ(least.max_addresses, 1024u);
    EXPECT_EQ(least.cli_max_sessions, 1u);
    EXPECT_EQ(least.cli_idle_timeout_s, 0u);
    EXPECT_EQ(least.embedded_ports, 1u);
    EXPECT_EQ(least.speed, 0.001);
    const PlatformConfig most = read(
        "[linux]\nmax_addresses = 1048576\n[cli]\nmax_sessions = 1024\nidle_timeout = "
        "604800\n[embedded]\nports = 4096\n"
        "[clock]\nspeed = 10000\n");
    EXPECT_EQ(most.max_addresses, 1048576u);
    EXPECT_EQ(most.cli_max_sessions, 1024u);
    EXPECT_EQ(most.cli_idle_timeout_s, 604800u);
    EXPECT_EQ(most.embedded_ports, 4096u);
    EXPECT_EQ(most.speed, 10000.0);
}

TEST_F(ConfigFile, ImpossibleNameOrPathIsRefused) {
    const char* const bridge =
        "FILE:2: linux.bridge must be an interface name of 1 to 15 characters";
    EXPECT_EQ(fault_of("[linux]\nbridge = \"\"\n"), bridge);
    EXPECT_EQ(fault_of("[linux]\nbridge = \"a/b\"\n"), bridge);
    for (const char* name :
         {".", "..", "a:b", "a b", "a\\tb", "a\\rb", "a\\nb", "a\\u000bb", "a\\fb"}) {
        EXPECT_EQ(fault_of("[linux]\nbridge = \"" + std::string(name) + "\"\n"), bridge) << name;
    }
    EXPECT_EQ(fault_of("[linux]\nbridge = \"sixteen-letters-\"\n"), bridge);
    EXPECT_EQ(fault_of("[cli]\nsocket = \"\"\n"),
              "FILE:2: cli.socket must be a path of 1 to 107 bytes");
    for (const char* number : {"1023", "1048577"}) {
        EXPECT_EQ(fault_of("[linux]\nmax_addresses = " + std::string(number) + "\n"),
                  "FILE:2: linux.max_addresses must be a whole number from 1024 to 1048576");
    }
    for (const char* number : {"0", "1025", "-1", "2.0", "\"2\""}) {
        EXPECT_EQ(fault_of("[cli]\nmax_sessions = " + std::string(number) + "\n"),
                  "FILE:2: cli.max_sessions must be a whole number from 1 to 1024");
    }
    for (const char* number : {"604801", "-1"}) {
        EXPECT_EQ(fault_of("[cli]\nidle_timeout = " + std::string(number) + "\n"),
                  "FILE:2: cli.idle_timeout must be a whole number from 0 to 604800");
    }
    EXPECT_EQ(fault_of("[redis]\nsocket = \"" + std::string(108, 's') + "\"\n"),
              "FILE:2: redis.socket must be a path of 1 to 107 bytes");
    EXPECT_EQ(fault_of("[files]\nlog_dir = \"a\\u0000b\"\n"),
              "FILE:2: files.log_dir must not contain a zero byte");
}

TEST_F(ConfigFile, RedisUserAndPasswordFileBelongTogether) {
    EXPECT_EQ(fault_of("[redis]\nuser = \"agent\"\n"),
              "FILE:2: redis.user needs redis.password_file");
    EXPECT_EQ(fault_of("[redis]\npassword_file = \"/a\"\n"),
              "FILE:2: redis.password_file needs redis.user");
}

TEST_F(ConfigFile, ImpossibleRedisUserOrPasswordFileIsRefused) {
    const auto fault = [this](const std::string& user, const std::string& file) {
        return fault_of("[redis]\nuser = \"" + user + "\"\npassword_file = \"" + file + "\"\n");
    };
    const char* const user =
        "FILE:2: redis.user must be a name of 1 to 64 characters, none of them blank";
    for (const std::string& name : {std::string(), std::string("a b"), std::string("a\\tb"),
                                    std::string("\xc3\xa4"), std::string(65, 'u')}) {
        EXPECT_EQ(fault(name, "/a"), user) << name;
    }
    const char* const file =
        "FILE:3: redis.password_file must be an absolute path of up to 4095 bytes";
    for (const std::string& path :
         {std::string(), std::string("a"), "/" + std::string(4095, 'p')}) {
        EXPECT_EQ(fault("agent", path), file) << path.size();
    }
    EXPECT_EQ(read("[redis]\nuser = \"" + std::string(64, 'u') + "\"\npassword_file = \"/" +
                   std::string(4094, 'p') + "\"\n")
                  .redis.user,
              std::string(64, 'u'));
}

TEST_F(ConfigFile, ClockSpeedIsRefusedOnTheLinuxSwitch) {
    EXPECT_EQ(fault_of("switch = \"linux\"\nstore = \"redis\"\n[clock]\nspeed = 1.0\n"),
              "FILE:4: clock.speed is for the embedded switch only");
}

TEST_F(ConfigFile, HalfWrittenFileIsRefusedWithTheLineOfTheBreak) {
    EXPECT_EQ(fault_of("store = \"memory\"\nswitch = \"emb").substr(0, 7), "FILE:2:");
    EXPECT_EQ(fault_of("switch = \"embedded\"\nstore = \n").substr(0, 7), "FILE:2:");
    EXPECT_EQ(fault_of("[cli\n").substr(0, 7), "FILE:1:");
    EXPECT_EQ(fault_of("switch").substr(0, 7), "FILE:1:");
}

TEST_F(ConfigFile, InvalidUtf8IsRefused) {
    EXPECT_EQ(fault_of("\xff\xfe\x01").substr(0, 7), "FILE:1:");
    EXPECT_EQ(fault_of(std::string("store\0= 1\n", 10)).substr(0, 7), "FILE:1:");
}

TEST_F(ConfigFile, KeyGivenTwiceIsRefused) {
    EXPECT_EQ(fault_of("store = \"memory\"\nstore = \"redis\"\n").substr(0, 7), "FILE:2:");
    EXPECT_EQ(fault_of("[cli]\n[cli]\n").substr(0, 7), "FILE:2:");
}

TEST_F(ConfigFile, IsShownWithoutSecrets) {
    std::ofstream(path_, std::ios::binary)
        << ("# a comment with a hunter2\n"
            "store = \"redis\"\n"
            "[redis]\nsocket = \"/run/redis.sock\"\nPassword = \"hunter2\"\n"
            "[fleet]\nservers = [\"nats://user:hunter2@core\", \"nats://edge\"]\n"
            "api_token = 4711\nurl = \"tls://hunter2@core\"\n"
            "text = \"\"\"mail a@b\nline\"\"\"\n"
            "[[peers]]\nsecret = [\"hunter2\"]\nname = \"edge\"\n");
    const std::string text = qv::platform_file_without_secrets(path_);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("4711"), std::string::npos) << text;
    for (const char* const kept : {"redis", "/run/redis.sock", "nats://edge", "edge", "a@b"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in " << text;
    }
    EXPECT_NE(text.find("Password = '(left out)'"), std::string::npos) << text;
}

TEST_F(ConfigFile, ThatCannotBeParsedIsNotShown) {
    std::ofstream(path_, std::ios::binary) << ("password = \n");
    EXPECT_THROW(qv::platform_file_without_secrets(path_), std::runtime_error);
}

TEST_F(ConfigFile, MissingFileIsRefusedWithTheReason) {
    try {
        qv::load_platform_config(path_);
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(reason(error), "FILE: cannot be read: No such file or directory");
    }
}

TEST_F(ConfigFile, FolderInPlaceOfAFileIsRefused) {
    const std::string folder = testing::TempDir();
    try {
        qv::load_platform_config(folder);
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), folder + ": cannot be read: Is a directory");
    }
}

}  // namespace
