/*
 * Runs the address parser, its canonical writer, the target_session_attrs choice, the environment
 * setting and the permission check against tables of texts. A row is parsed into a fresh
 * ServerAddress, and the result or the reason given is compared with what the row expects.
 * SCOPED_TRACE puts the row's text into a failure message where a loop makes several checks. The
 * tests from the environment one onward change variables of the whole process, so they unset what
 * they set before the next row or test relies on it.
 */
#include "recmgr/server/server_address.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace recmgr {
namespace {

// `expected` is filled by position in the order ServerAddress declares its fields, so a new field
// in the middle of that struct shifts these rows. Fields left off the end keep their empty
// defaults, but port has to be spelled out because dbname comes after it.
struct GoodSetting {
  const char* text;
  ServerAddress expected;
  const char* canonical;
};

TEST(ServerAddressTest, GoodSettingsParseAndComeBackCanonical) {
  const GoodSetting cases[] = {
      {"host=db.example dbname=history",
       {"db.example", "5432", "history", ""},
       "host=db.example port=5432 dbname=history"},
      {"  user=clerk\tdbname=h_1 port=65535 host=10.0.0.7  ",
       {"10.0.0.7", "65535", "h_1", "clerk"},
       "host=10.0.0.7 port=65535 dbname=h_1 user=clerk"},
      {"host=/run/sockets port=1 dbname=x user=u-2.b",
       {"/run/sockets", "1", "x", "u-2.b"},
       "host=/run/sockets port=1 dbname=x user=u-2.b"},
      {"channel_binding=require sslrootcert=/etc/ssl/site.crt sslmode=verify-full host=h "
       "dbname=d",
       {"h", "5432", "d", "", "verify-full", "/etc/ssl/site.crt", "require"},
       "host=h port=5432 dbname=d sslmode=verify-full sslrootcert=/etc/ssl/site.crt "
       "channel_binding=require"},
      {"host=h dbname=d sslmode=disable channel_binding=disable",
       {"h", "5432", "d", "", "disable", "", "disable"},
       "host=h port=5432 dbname=d sslmode=disable channel_binding=disable"},
      {"dbname=h host=a,b port=5432,5433 target_session_attrs=primary tcp_user_timeout=20000",
       {"a,b", "5432,5433", "h", "", "", "", "", "primary", "", "", "", "", "20000"},
       "host=a,b port=5432,5433 dbname=h target_session_attrs=primary tcp_user_timeout=20000"},
      {"host=a,b,c port=6000 dbname=h connect_timeout=2 keepalives_idle=7 keepalives_interval=1 "
       "keepalives_count=100",
       {"a,b,c", "6000", "h", "", "", "", "", "", "2", "7", "1", "100", ""},
       "host=a,b,c port=6000 dbname=h connect_timeout=2 keepalives_idle=7 keepalives_interval=1 "
       "keepalives_count=100"},
  };
  for (const GoodSetting& c : cases) {
    SCOPED_TRACE(c.text);
    ServerAddress address;
    std::string why;
    ASSERT_EQ(ParseServerAddress(c.text, address, why), kStatusOk) << why;
    EXPECT_EQ(address, c.expected);
    EXPECT_EQ(ServerAddressText(address), c.canonical);
    ServerAddress again;
    // Parsing the canonical text again catches a field that the writer drops or the parser reads
    // differently, which comparing the text alone could miss.
    ASSERT_EQ(ParseServerAddress(ServerAddressText(address), again, why), kStatusOk);
    EXPECT_EQ(again, address);
  }
}

// `text` is a std::string and not a C string because one row contains a NUL byte: its explicit
// length of 17 counts 15 visible characters, the NUL and the x after it.
struct BadSetting {
  std::string text;
  const char* reasonHas;  // a piece of the reason given
};

// Number rows sit just outside a limit: port 0 and 65536, tcp_user_timeout 999 where 1000 is the
// least, nine hosts where eight are allowed. In the last row each control byte must show as one
// question mark in the reason; the expected literal is split there because two question marks and
// a quote formed a trigraph in older C++.
TEST(ServerAddressTest, BadSettingsAreRefusedWithAReason) {
  const BadSetting cases[] = {
      {"host=h dbname=d password=secret", "password"},
      {"host=h dbname=d PassWord=secret", "password"},
      {"host=h dbname=d sslmode=verify", "sslmode must be disable, allow, prefer"},
      {"host=h dbname=d sslmode=VERIFY-FULL", "sslmode must be"},
      {"host=h dbname=d channel_binding=on", "channel_binding must be disable, prefer or require"},
      {"host=h dbname=d sslmode=require sslmode=disable", "sslmode given twice"},
      {"host=h dbname=d sslcert=x", "unknown keyword 'sslcert'"},
      {"host=h dbname=d hostaddr=10.0.0.1", "unknown keyword 'hostaddr'"},
      {"host=h dbname=d host=g", "host given twice"},
      {"host=h dbname=d port=0", "port"},
      {"host=h dbname=d port=65536", "port"},
      {"host=h dbname=d port=54x2", "port"},
      {"host=h dbname=d port=+5432", "port"},
      {"host=h dbname=d port=05432", "port"},
      {"host=h dbname=d port=123456", "port"},
      {"host=a,b dbname=d port=1,2,3", "3 ports for a different number of hosts"},
      {"host=a,,b dbname=d", "none empty"},
      {"host=a,b dbname=d port=1,", "comma list"},
      {"host=a,b,c,d,e,f,g,h,i dbname=d", "up to 8"},
      {"host=h dbname=d target_session_attrs=writable", "target_session_attrs must be"},
      {"host=h dbname=d tcp_user_timeout=999", "from 1000 to 3600000"},
      {"host=h dbname=d connect_timeout=1", "from 2 to 600"},
      {"host=h dbname=d keepalives_count=0", "keepalives_count must be"},
      {"host=h dbname=d keepalives_idle=-5", "keepalives_idle must be"},
      {"host=h dbname=d keepalives=0", "unknown keyword 'keepalives'"},
      {"dbname=d", "no host"},
      {"host=h", "no dbname"},
      {"", "no host"},
      {"host=h dbname=d user=", "user has no value"},
      {"host=h dbname=d junk", "keyword=value"},
      {"host=h dbname='d'", "dbname holds"},
      {"host=h dbname=d\\x", "dbname holds"},
      {"host=h dbname=a=b", "dbname holds"},
      {"host=h dbname=d\nuser=u", "dbname holds"},
      {std::string("host=h dbname=d\0x", 17), "dbname holds"},
      {"host=h dbname=caf\xc3\xa9", "dbname holds"},
      {"host=h dbname=" + std::string(64, 'd'), "longer than 63"},
      {"host=" + std::string(256, 'h') + " dbname=d", "longer than 255"},
      {"host=h dbname=d " + std::string(800, ' '), "longer than 768"},
      {"host=h dbname=d \x01\x02=x",
       "unknown keyword '?"
       "?'"},
  };
  for (const BadSetting& c : cases) {
    SCOPED_TRACE(c.text);
    // The address starts with recognisable values because many rows go wrong only after a valid
    // host. In "host=h dbname=d host=g" a parser that wrote straight into its output would leave h
    // behind.
    ServerAddress address{"kept", "1", "kept", ""};
    std::string why;
    EXPECT_EQ(ParseServerAddress(c.text, address, why), kStatusNotOurFile);
    EXPECT_NE(why.find(c.reasonHas), std::string::npos) << why;
    EXPECT_EQ(address.host, "kept");                   // nothing of a refused text is kept
    EXPECT_EQ(why.find("secret"), std::string::npos);  // a refused password is never repeated
  }
}

// An empty `attrs` means that nothing is requested. The third row matters most: an explicit "any"
// with two hosts must survive and not be replaced by the read-write default.
TEST(ServerAddressTest, SeveralHostsAskForAWritableServerUnlessTold) {
  const struct {
    const char* text;
    const char* attrs;
  } cases[] = {
      {"host=a dbname=d", ""},
      {"host=a,b dbname=d", "read-write"},
      {"host=a,b dbname=d target_session_attrs=any", "any"},
      {"host=a dbname=d target_session_attrs=standby", "standby"},
  };
  for (const auto& c : cases) {
    ServerAddress address;
    std::string why;
    ASSERT_EQ(ParseServerAddress(c.text, address, why), kStatusOk) << why;
    EXPECT_EQ(TargetSessionAttrsOf(address), c.attrs) << c.text;
  }
}

// One optional is reused through all four steps on purpose. It still holds host h when the last,
// refused setting is read, so the final check for an empty optional shows that a failure clears an
// earlier result.
TEST(ServerAddressTest, TheSettingComesFromTheEnvironment) {
  std::optional<ServerAddress> address;
  std::string why;
  unsetenv(kServerSettingVariable);
  ASSERT_EQ(ServerAddressFromEnvironment(address, why), kStatusOk);
  EXPECT_FALSE(address);

  setenv(kServerSettingVariable, "", 1);
  ASSERT_EQ(ServerAddressFromEnvironment(address, why), kStatusOk);
  EXPECT_FALSE(address);

  setenv(kServerSettingVariable, "host=h dbname=d", 1);
  ASSERT_EQ(ServerAddressFromEnvironment(address, why), kStatusOk);
  // This has to be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(address);
  EXPECT_EQ(address->host, "h");

  setenv(kServerSettingVariable, "host=h dbname=d password=x", 1);
  EXPECT_EQ(ServerAddressFromEnvironment(address, why), kStatusNotOurFile);
  EXPECT_FALSE(address);
  // The reason must name the variable, so that a user can tell which setting to correct.
  EXPECT_NE(why.find("RECMGR_SERVER"), std::string::npos) << why;
  unsetenv(kServerSettingVariable);
}

struct AllowedCase {
  const char* allowed;  // RECMGR_ALLOWED_SERVERS
  const char* address;
  bool allowedToConnect;
};

// A list item without a port stands for 5432 only, so "db.example" does not admit port 5433. Host
// names match in any case but socket directories match exactly. An IPv6 address needs brackets, as
// "::1" alone could not be told from a host and port; such an item makes the whole list unusable.
TEST(ServerAddressTest, OnlyTheServersTheSiteListsMayBeNamed) {
  const AllowedCase cases[] = {
      {"db.example", "host=db.example dbname=d", true},
      {"DB.Example:5432", "host=db.example port=5432 dbname=d", true},
      {"db.example", "host=db.example port=5433 dbname=d", false},  // a fake on another port
      {"db.example:6432 db2.example", "host=db.example port=6432 dbname=d", true},
      {"db.example:6432 db2.example", "host=db2.example dbname=d", true},
      {"db.example:6432 db2.example", "host=db3.example port=6432 dbname=d", false},
      {"[::1]:5433", "host=::1 port=5433 dbname=d", true},
      {"[::1]", "host=::1 port=5433 dbname=d", false},
      {"/run/pg:5432", "host=/run/pg dbname=d", true},
      {"/run/pg:5432", "host=/RUN/PG dbname=d", false},  // a socket directory as it is
      {"  db.example  ", "host=db.example dbname=d", true},
      // A list that does not parse allows nothing.
      {"db.example:0", "host=db.example dbname=d", false},
      {"::1", "host=::1 dbname=d", false},
      {"db.example:54x", "host=db.example dbname=d", false},
      {"[::1", "host=::1 dbname=d", false},
  };
  for (const AllowedCase& c : cases) {
    SCOPED_TRACE(std::string(c.allowed) + " / " + c.address);
    setenv(kAllowedServersVariable, c.allowed, 1);
    ServerAddress address;
    std::string why;
    // Each address here is well formed, so a refusal below comes from the permission check and not
    // from the parser.
    ASSERT_EQ(ParseServerAddress(c.address, address, why), kStatusOk) << why;
    const Status status = CheckServerAllowed(address, why);
    EXPECT_EQ(status, c.allowedToConnect ? kStatusOk : kStatusAccessDenied) << why;
    if (!c.allowedToConnect) {
      // The variable is expected in the reason both when the server is not listed and when the
      // list itself does not parse.
      EXPECT_NE(why.find(kAllowedServersVariable), std::string::npos);
    }
  }
  // The loop sets the variable for each row, so the case of no list at all is checked separately
  // here.
  unsetenv(kAllowedServersVariable);
  ServerAddress any;
  std::string why;
  ASSERT_EQ(ParseServerAddress("host=anywhere.example port=1 dbname=d", any, why), kStatusOk);
  EXPECT_EQ(CheckServerAllowed(any, why), kStatusOk);  // unset: any server
}

// One row sets a single libpq variable as the least security permitted, then asks whether the
// address may connect.
struct FloorCase {
  const char* variable;  // of libpq's environment
  const char* value;
  const char* address;
  bool allowedToConnect;
};

// The modes are ranked, not just compared for equality: with PGSSLMODE=require, verify-ca passes
// and disable fails. Root certificate files have no ranking, so only the same path passes. An
// address that names no sslmode passes, because it leaves the environment's value in force.
TEST(ServerAddressTest, ALinkMayAskForMoreSecurityThanTheSiteSetsNeverLess) {
  // With no server list set, a refusal in this test can come only from the security comparison.
  unsetenv(kAllowedServersVariable);
  const FloorCase cases[] = {
      {"PGSSLMODE", "verify-full", "host=h dbname=d", true},  // libpq takes the environment's
      {"PGSSLMODE", "verify-full", "host=h dbname=d sslmode=verify-full", true},
      {"PGSSLMODE", "verify-full", "host=h dbname=d sslmode=require", false},
      {"PGSSLMODE", "require", "host=h dbname=d sslmode=disable", false},
      {"PGSSLMODE", "require", "host=h dbname=d sslmode=verify-ca", true},
      {"PGSSLMODE", "prefer", "host=h dbname=d sslmode=allow", false},
      {"PGCHANNELBINDING", "require", "host=h dbname=d channel_binding=prefer", false},
      {"PGCHANNELBINDING", "prefer", "host=h dbname=d channel_binding=require", true},
      {"PGSSLROOTCERT", "/etc/site.crt", "host=h dbname=d sslrootcert=/etc/site.crt", true},
      {"PGSSLROOTCERT", "/etc/site.crt", "host=h dbname=d sslrootcert=/shared/forged.crt", false},
  };
  for (const FloorCase& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value + " / " + c.address);
    setenv(c.variable, c.value, 1);
    ServerAddress address;
    std::string why;
    ASSERT_EQ(ParseServerAddress(c.address, address, why), kStatusOk) << why;
    EXPECT_EQ(CheckServerAllowed(address, why),
              c.allowedToConnect ? kStatusOk : kStatusAccessDenied)
        << why;
    if (!c.allowedToConnect) {
      EXPECT_NE(why.find(c.variable), std::string::npos) << why;
    }
    // The variable is removed before the next row; otherwise a leftover PGSSLMODE=verify-full
    // would also judge the rows meant for another mode or variable.
    unsetenv(c.variable);
  }
}

}  // namespace
}  // namespace recmgr
