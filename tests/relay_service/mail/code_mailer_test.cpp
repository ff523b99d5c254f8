#include "relay_service/code_mailer.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "smtp_sink.h"

namespace morvane::relay_service {
namespace {

using test::SmtpSink;

const std::string code = "482913";

SmtpConfig plainConfig(const SmtpSink& sink) {
    SmtpConfig c;
    c.url = sink.url();
    c.from = "relay@example.org";
    c.startTls = false;
    return c;
}

struct Parsed {
    std::map<std::string, std::vector<std::string>> headers;
    std::string body;
};

Parsed parse(const std::string& message) {
    Parsed p;
    std::size_t end = message.find("\r\n\r\n");
    std::size_t at = 0;
    while (at < end) {
        std::size_t eol = message.find("\r\n", at);
        std::string line = message.substr(at, eol - at);
        std::size_t colon = line.find(": ");
        p.headers[line.substr(0, colon)].push_back(line.substr(colon + 2));
        at = eol + 2;
    }
    p.body = message.substr(end + 4);
    return p;
}

std::string one(const Parsed& p, const std::string& name) {
    auto it = p.headers.find(name);
    if (it == p.headers.end() || it->second.size() != 1) return "<" + name + " missing or repeated>";
    return it->second[0];
}

TEST(CodeMailer, DeliversOnePlainTextMessageWithItsHeadersAndCode) {
    SmtpSink sink;
    auto mailer = makeSmtpMailer(plainConfig(sink));
    ASSERT_EQ(mailer->send("first.last+tag@mail.example.com", code), std::nullopt);
    ASSERT_EQ(mailer->send("first.last+tag@mail.example.com", "551100"), std::nullopt);
    sink.finish();

    EXPECT_NE(std::find(sink.commands.begin(), sink.commands.end(), "MAIL FROM:<relay@example.org>"),
              sink.commands.end());
    EXPECT_NE(std::find(sink.commands.begin(), sink.commands.end(), "RCPT TO:<first.last+tag@mail.example.com>"),
              sink.commands.end());
    ASSERT_EQ(sink.messages.size(), 2u);
    const std::string& raw = sink.messages[0];
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at byte " << i;
        }
        if (raw[i] == '\r') {
            ASSERT_TRUE(i + 1 < raw.size() && raw[i + 1] == '\n') << "bare CR at byte " << i;
        }
    }

    Parsed p = parse(raw);
    EXPECT_TRUE(std::regex_match(one(p, "Date"), std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                                            R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                            R"(\d{4} \d\d:\d\d:\d\d \+0000)")))
        << one(p, "Date");
    EXPECT_TRUE(std::regex_match(one(p, "Message-ID"), std::regex(R"(<[0-9a-f]{32}@example\.org>)")))
        << one(p, "Message-ID");
    EXPECT_EQ(one(p, "From"), "Morvane <relay@example.org>");
    EXPECT_EQ(one(p, "To"), "<first.last+tag@mail.example.com>");
    EXPECT_EQ(one(p, "Subject"), "Your Morvane sign-in code");
    EXPECT_EQ(one(p, "Content-Type"), "text/plain; charset=us-ascii");
    EXPECT_NE(p.body.find("Your Morvane sign-in code is 482913"), std::string::npos) << p.body;
    EXPECT_NE(p.body.find("It lasts " + std::to_string(signInCodeLifetimeMinutes) + " minutes."), std::string::npos)
        << p.body;
    for (char c : raw) ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << "not 7-bit text";

    // Mail systems drop a second message that reuses an id as a duplicate.
    Parsed second = parse(sink.messages[1]);
    EXPECT_NE(one(second, "Message-ID"), one(p, "Message-ID"));
    EXPECT_NE(second.body.find("551100"), std::string::npos);
}

TEST(CodeMailer, DateHeaderIsInEnglishAndUtcWhateverTheDay) {
    struct Case { std::int64_t unixSeconds; const char* date; };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 +0000"},
        {1780531200, "Thu, 04 Jun 2026 00:00:00 +0000"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(composeCodeMessage("a@b.example", "c@d.example", code, c.unixSeconds, "id"));
        EXPECT_EQ(one(p, "Date"), c.date) << c.unixSeconds;
        EXPECT_EQ(one(p, "Message-ID"), "<id@b.example>");
    }
}

TEST(CodeMailer, AddressesThatCouldInjectHeadersOrCommandsAreRefusedBeforeConnecting) {
    const char* bad[] = {
        "",
        "no-at-sign",
        "@example.org",
        "user@",
        "a@b@example.org",
        "victim@example.org\r\nBcc: everyone@example.org",
        "victim@example.org\nBcc: everyone@example.org",
        "victim@example.org\r",
        "<victim@example.org>",
        "victim@example.org>\r\nRCPT TO:<other@example.org",
        "two words@example.org",
        "\"quoted\"@example.org",
        "a,b@example.org",
        "user@exa_mple.org",
        "user@example..org",
        ".user@example.org",
        "us\xc3\xa9r@example.org",
        "user@example.org\t",
    };
    SmtpSink sink;
    auto mailer = makeSmtpMailer(plainConfig(sink));
    std::vector<std::string> logged;
    auto logMailer = makeLogMailer([&](const std::string& line) { logged.push_back(line); });
    for (const char* address : bad) {
        EXPECT_TRUE(mailer->send(address, code).has_value()) << address;
        EXPECT_TRUE(logMailer->send(address, code).has_value()) << address;
        EXPECT_FALSE(isMailAddress(address)) << address;
    }
    // A code that is not the relay's own form is refused too: it goes into the
    // message body and the log.
    EXPECT_TRUE(mailer->send("user@example.org", "1234\r\n.\r\nQUIT").has_value());
    EXPECT_TRUE(logMailer->send("user@example.org", "12 34").has_value());

    SmtpConfig badFrom = plainConfig(sink);
    badFrom.from = "relay@example.org\r\nBcc: x@example.org";
    EXPECT_TRUE(makeSmtpMailer(badFrom)->send("user@example.org", code).has_value());
    sink.finish();
    EXPECT_EQ(sink.connections, 0);
    EXPECT_TRUE(logged.empty());

    for (const char* good : {"a@b.c", "first.last+tag@mail.example.com", "o'neil@example.org", "x_y-z@host-1.example"})
        EXPECT_TRUE(isMailAddress(good)) << good;
}

TEST(CodeMailer, RefusalsAndFailuresGiveOneLineReasonWithoutPasswordOrCode) {
    struct Case {
        const char* name;
        SmtpSink::Script script;
        bool withLogin;
        std::string expected;  // in the reason
        bool messageSent;
    };
    const Case cases[] = {
        {"unknown recipient", {"RCPT", "550 5.1.1 <x@example.org>: No such user"}, false, "550 5.1.1", false},
        {"sender refused", {"MAIL", "553 5.7.1 Sender address rejected"}, false, "553 5.7.1 Sender", false},
        {"message refused after DATA", {"DATA", "554 5.7.1 Message rejected as spam"}, false, "554 5.7.1", true},
        {"wrong password", {"AUTH", "535 5.7.8 Authentication failed", true}, true, "user name or password", false},
        {"server echoes the secrets", {"DATA", "554 5.7.1 rejected: 482913 by hunter2-secret"}, true, "554", true},
        {"STARTTLS required but not offered", {}, false, "STARTTLS", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpSink::Script script = c.script;
        if (c.withLogin) script.offerAuth = true;
        SmtpSink sink(script);
        SmtpConfig config = plainConfig(sink);
        if (c.withLogin) {
            config.user = "relay";
            config.password = "hunter2-secret";
        }
        if (c.expected == "STARTTLS") config.startTls = true;
        auto reason = makeSmtpMailer(config)->send("x@example.org", code);
        sink.finish();
        ASSERT_TRUE(reason.has_value());
        EXPECT_NE(reason->find(c.expected), std::string::npos) << *reason;
        EXPECT_EQ(reason->find('\n'), std::string::npos) << *reason;
        EXPECT_EQ(reason->find('\r'), std::string::npos) << *reason;
        EXPECT_EQ(reason->find("hunter2-secret"), std::string::npos) << *reason;
        EXPECT_EQ(reason->find(code), std::string::npos) << *reason;
        // Without TLS the code must not have been sent at all.
        EXPECT_EQ(!sink.messages.empty(), c.messageSent);
    }
}

TEST(CodeMailer, UnreachableOrMisconfiguredServerGivesAReason) {
    // A port that was just free on loopback: nothing answers there.
    int closedPort;
    {
        SmtpSink probe;
        closedPort = probe.port();
    }
    struct Case { std::string url; std::string expected; };
    const Case cases[] = {
        {"smtp://127.0.0.1:" + std::to_string(closedPort), "Could not connect to the mail server"},
        {"http://127.0.0.1:" + std::to_string(closedPort), "smtp:// or smtps://"},
        {"smtp://relay:hunter2-secret@127.0.0.1:" + std::to_string(closedPort), "user and password"},
    };
    for (const Case& c : cases) {
        SmtpConfig config{c.url, "relay@example.org", "", "", false};
        auto reason = makeSmtpMailer(config)->send("x@example.org", code);
        ASSERT_TRUE(reason.has_value()) << c.url;
        EXPECT_NE(reason->find(c.expected), std::string::npos) << *reason;
        EXPECT_EQ(reason->find("hunter2-secret"), std::string::npos) << *reason;
    }
}

TEST(CodeMailer, LogMailerWritesOneLineNamingTheAddressAndTheCode) {
    std::vector<std::string> logged;
    auto mailer = makeLogMailer([&](const std::string& line) { logged.push_back(line); });
    EXPECT_EQ(mailer->send("owner@example.org", code), std::nullopt);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("owner@example.org"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(code), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find('\n'), std::string::npos);
}

}  // namespace
}  // namespace morvane::relay_service
