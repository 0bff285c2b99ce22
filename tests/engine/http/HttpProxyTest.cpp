#include "engine/http/ManualHttpProxy.h"

#include <gtest/gtest.h>

#include "engine/http/EnvironmentHttpProxyFactory.h"
#include "tests/support/ScopedEnvironment.h"

namespace tvl {
namespace {

TEST(SelectProxy, HttpEntryServesEveryUrlAndOtherSchemesAreIgnored) {
    const std::string list = "https=secure:443;http=plain:3128 ftp=files:21";
    EXPECT_EQ(SelectProxy("http://a.example/x", list, ""), "plain:3128");
    EXPECT_EQ(SelectProxy("https://a.example/x", list, ""), "plain:3128");
    EXPECT_EQ(SelectProxy("https://a.example/x", "https=secure:443", ""), "");
    EXPECT_EQ(SelectProxy("http://a.example/x", "", ""), "");
}

TEST(SelectProxy, HttpEntryWinsOverAnEarlierGenericOneEvenWhenEmpty) {
    EXPECT_EQ(SelectProxy("http://h/", "generic:1 http=specific:2", ""), "specific:2");
    EXPECT_EQ(SelectProxy("http://h/", "generic:1;http=", ""), "");
    EXPECT_EQ(SelectProxy("http://h/", "first:1;second:2", ""), "first:1");
    EXPECT_EQ(SelectProxy("http://h/", "http=a:1;http=b:2", ""), "a:1");
}

TEST(SelectProxy, ColonOnlyEntriesMeanNoProxy) {
    EXPECT_EQ(SelectProxy("http://h/", ":", ""), "");
    EXPECT_EQ(SelectProxy("http://h/", "http=::", ""), "");
}

TEST(SelectProxy, WildcardBypassCoversSubdomainsButNotTheBareDomain) {
    const std::string list = "proxy:8080";
    EXPECT_EQ(SelectProxy("http://cdn.example.com/a", list, "*.example.com"), "");
    EXPECT_EQ(SelectProxy("http://a.b.example.com/a", list, "*.example.com"), "");
    EXPECT_EQ(SelectProxy("http://example.com/a", list, "*.example.com"), "proxy:8080");
    EXPECT_EQ(SelectProxy("http://cdnxexample.com/a", list, "*.example.com"), "proxy:8080");
}

TEST(SelectProxy, BypassEntriesMatchTheWholeHostCaseSensitively) {
    EXPECT_TRUE(MatchesBypassList("node1", "other;node1"));
    EXPECT_FALSE(MatchesBypassList("node10", "node1"));
    EXPECT_FALSE(MatchesBypassList("xnode1", "node1"));
    EXPECT_FALSE(MatchesBypassList("NODE1", "node1"));
    EXPECT_TRUE(MatchesBypassList("10.1.2.3", "10.*"));
    EXPECT_FALSE(MatchesBypassList("10a1", "10.1"));
    EXPECT_TRUE(MatchesBypassList("<local>", "<local>"));
    EXPECT_FALSE(MatchesBypassList("intranet", "<local>"));
}

TEST(SelectProxy, BypassEntriesKeepOtherRegularExpressionCharacters) {
    EXPECT_TRUE(MatchesBypassList("hst", "ho?st"));
    EXPECT_TRUE(MatchesBypassList("hooost", "ho+st"));
    EXPECT_FALSE(MatchesBypassList("ho+st", "ho+st"));
    // A malformed expression matches nothing instead of failing the request.
    EXPECT_FALSE(MatchesBypassList("a", "(a"));
    EXPECT_EQ(SelectProxy("http://a/", "p:1", "(a;a"), "");
}

TEST(SelectProxy, UnparseableUrlsGetTheProxy) {
    EXPECT_EQ(SelectProxy("http://[bad", "p:1", "*.example.com"), "p:1");
}

class EnvironmentHttpProxyFactoryTest : public ::testing::Test {
  protected:
    EnvironmentHttpProxyFactoryTest() {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "https_proxy"}) {
            environment_.Unset(name);
        }
    }

    std::string ProxyFor(const std::string& url) { return factory_.Create()->GetProxy(url); }

    test::ScopedEnvironment environment_;
    EnvironmentHttpProxyFactory factory_;
};

TEST_F(EnvironmentHttpProxyFactoryTest, NoVariablesGiveADirectConnection) {
    EXPECT_NE(dynamic_cast<EmptyHttpProxy*>(factory_.Create().get()), nullptr);
    environment_.Set("http_proxy", "  ");
    EXPECT_NE(dynamic_cast<EmptyHttpProxy*>(factory_.Create().get()), nullptr);
}

TEST_F(EnvironmentHttpProxyFactoryTest, HttpProxyComesBeforeAllProxyAndLowerCaseFirst) {
    environment_.Set("ALL_PROXY", "socks5://all:1080");
    EXPECT_EQ(ProxyFor("http://h/"), "socks5://all:1080");
    environment_.Set("all_proxy", "all-lower:1");
    EXPECT_EQ(ProxyFor("http://h/"), "all-lower:1");
    environment_.Set("HTTP_PROXY", "http://upper:3128");
    EXPECT_EQ(ProxyFor("https://h/"), "http://upper:3128");
    environment_.Set("http_proxy", "http://user:pa=ss@lower:3128");
    EXPECT_EQ(ProxyFor("http://h/"), "http://user:pa=ss@lower:3128");
}

TEST_F(EnvironmentHttpProxyFactoryTest, NoProxyCoversDomainsAndTheirSubdomains) {
    environment_.Set("http_proxy", "proxy:3128");
    environment_.Set("no_proxy", "example.com, .internal.test,localhost 127.0.0.1");
    EXPECT_EQ(ProxyFor("http://example.com/x"), "");
    EXPECT_EQ(ProxyFor("http://cdn.example.com/x"), "");
    EXPECT_EQ(ProxyFor("http://internal.test/x"), "");
    EXPECT_EQ(ProxyFor("http://a.b.internal.test/x"), "");
    EXPECT_EQ(ProxyFor("http://localhost:47800/x"), "");
    EXPECT_EQ(ProxyFor("http://127.0.0.1:47800/x"), "");
    EXPECT_EQ(ProxyFor("http://badexample.com/x"), "proxy:3128");
    EXPECT_EQ(ProxyFor("http://example.com.evil/x"), "proxy:3128");
    EXPECT_EQ(ProxyFor("http://127.0.0.10/x"), "proxy:3128");
}

TEST_F(EnvironmentHttpProxyFactoryTest, NoProxyStarBypassesEverything) {
    environment_.Set("HTTP_PROXY", "proxy:3128");
    environment_.Set("NO_PROXY", "*");
    EXPECT_EQ(ProxyFor("http://anything.example/x"), "");
}

TEST(EnvironmentHttpProxyFactory, NoProxyTranslation) {
    EXPECT_EQ(EnvironmentHttpProxyFactory::BypassListFromNoProxy(""), "");
    EXPECT_EQ(EnvironmentHttpProxyFactory::BypassListFromNoProxy("Example.COM"), "example.com;*.example.com");
    EXPECT_EQ(EnvironmentHttpProxyFactory::BypassListFromNoProxy(".a.test,,b"), "a.test;*.a.test;b;*.b");
    // Entries that are no host names never become expressions.
    EXPECT_EQ(EnvironmentHttpProxyFactory::BypassListFromNoProxy("10.0.0.0/8,a+b,(x,w*w"), "");
    EXPECT_EQ(EnvironmentHttpProxyFactory::BypassListFromNoProxy("[::1]"), "::1;*.::1");
}

}  // namespace
}  // namespace tvl
