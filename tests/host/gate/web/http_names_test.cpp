// The web side's checks of who is asking, in-process: the Host names the
// gateway answers to, the Origin of a write, the token's scheme.
#include "host/gate/web/http_server.h"

#include <gtest/gtest.h>

using namespace fbgate;

namespace {

TEST(HttpNames, HostMustBeOneOfTheGatewaysNames) {
    const QStringList hosts = {"gate.plant.example"};
    const struct {
        const char *host, *listen;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"localhost", "127.0.0.1", true},
        {"LocalHost.:99", "10.0.0.5", true},
        {"[::1]:8080", "127.0.0.1", true},
        {"gate.plant.example", "127.0.0.1", true},
        {"Gate.Plant.Example:443", "127.0.0.1", true},
        {"10.0.0.5:8080", "10.0.0.5", true},
        {"10.0.0.6:8080", "10.0.0.5", false},
        {"10.0.0.6", "0.0.0.0", true}, // every address is the gateway's
        {"[fe80::1]", "::", true},
        {"evil.example", "0.0.0.0", false},
        {"gate.plant.example.evil.example", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {"::1", "127.0.0.1", false}, // an IPv6 address goes in brackets
        {"[::1", "127.0.0.1", false},
    };
    // All rows fail at the same source line, so the message names the pair that broke.
    for (const auto &c : cases)
        EXPECT_EQ(HostAllowed(c.host, c.listen, hosts), c.allowed) << c.host << " on " << c.listen;
}

TEST(HttpNames, AWriteComesFromTheGatewaysOwnPageOrFromNoPage) {
    // An empty Origin passes, so a client that sends none can still write.
    EXPECT_TRUE(OriginAllowed("", "127.0.0.1:8080"));
    EXPECT_TRUE(OriginAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(OriginAllowed("https://Gate.Plant.Example", "gate.plant.example"));
    // The port counts: the same address on 9999 is another origin than 8080.
    EXPECT_FALSE(OriginAllowed("http://127.0.0.1:9999", "127.0.0.1:8080"));
    EXPECT_FALSE(OriginAllowed("http://evil.example", "127.0.0.1:8080"));
    // Browsers send the literal "null" for an opaque origin, such as a sandboxed frame, so it must
    // not pass as an absent one.
    EXPECT_FALSE(OriginAllowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(OriginAllowed("http://127.0.0.1:8080", ""));
}

TEST(HttpNames, TheBearerSchemeInAnyCase) {
    const QByteArray token = "s3cret";
    EXPECT_TRUE(TokenMatches(token, "Bearer s3cret"));
    EXPECT_TRUE(TokenMatches(token, "bearer s3cret"));
    EXPECT_TRUE(TokenMatches(token, "BEARER   s3cret"));
    EXPECT_FALSE(TokenMatches(token, "Bearers3cret"));
    EXPECT_FALSE(TokenMatches(token, "Basic s3cret"));
    EXPECT_FALSE(TokenMatches(token, "Bearer s3cre"));
    EXPECT_FALSE(TokenMatches(token, "Bearer "));
    // An empty configured token must not match an empty credential.
    EXPECT_FALSE(TokenMatches("", "Bearer "));
}

} // namespace
