#include "tools/talvane-pack/PackageBuilder.h"
#include "tools/talvane-pack/PackCommandLine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "engine/manifest/Crc32.h"
#include "engine/manifest/ManifestParsing.h"
#include "engine/manifest/NodeManifest.h"
#include "engine/manifest/StandardPackageManifest.h"
#include "engine/security/DocumentSignature.h"
#include "engine/security/PublisherKey.h"
#include "engine/security/Sha256.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TemporaryFolder.h"

namespace tvl::pack {
namespace {

namespace fs = std::filesystem;

using test::ReadWholeFile;
using test::WriteWholeFile;

template <typename Manifest>
std::shared_ptr<Manifest> ReadManifest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    boost::property_tree::ptree tree;
    ParseXmlManifest(in, tree);
    auto manifest = std::make_shared<Manifest>();
    manifest->Read(tree);
    return manifest;
}

class TalvanePack : public ::testing::Test {
protected:
    PackageOptions Options() {
        PackageOptions options;
        options.input = input_.Path();
        options.output = output_.Path();
        options.partnerId = "partner";
        options.packageId = "pkg";
        options.versionId = "3";
        options.name = "Demo & \"Co\"";
        options.chunkSize = 1000;
        options.threads = 3;
        return options;
    }

    test::TemporaryFolder input_;
    test::TemporaryFolder output_;
};

// The sha256 attribute of every file element, by path.
std::map<std::string, std::string> Sha256Attributes(const std::string& manifest) {
    std::map<std::string, std::string> digests;
    static const std::regex file("<file path=\"([^\"]*)\"[^>]* sha256=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), file); it != std::sregex_iterator();
         ++it) {
        digests[(*it)[1]] = (*it)[2];
    }
    return digests;
}

std::string ChunkDigests(const std::string& bytes, std::size_t chunkSize) {
    std::string hex;
    for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
        hex += ToHex(Sha256Of(std::string_view(bytes).substr(at, chunkSize)));
    }
    return hex;
}

std::string PatternedBytes(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        bytes += static_cast<char>(i * 31 + 7);
    }
    return bytes;
}

TEST_F(TalvanePack, WritesAManifestTheReaderAcceptsWithEveryChunkHashed) {
    std::string big;
    for (int i = 0; i < 5500; ++i) {
        big += static_cast<char>(i * 31 + 7);
    }
    WriteWholeFile(fs::path(input_.Path()) / "bin/app", big);
    WriteWholeFile(fs::path(input_.Path()) / "empty", "");
    WriteWholeFile(fs::path(input_.Path()) / "a.txt", "hello");
    PackageOptions options = Options();
    options.run = "bin/app";
    options.current = true;
    options.policy = "Whitelist";
    options.countries = {"DE", "FR"};
    options.nodes = {"127.0.0.1:47810", "https://127.0.0.1:47811"};
    options.weights = {2, 1};
    const PackResult result = BuildPackage(options);
    EXPECT_EQ(result.totalBytes, 5505u);

    const fs::path root(output_.Path());
    auto manifest = ReadManifest<StandardPackageManifest>(root / "manifests/pkg/3.xml");
    EXPECT_EQ(manifest->GetName(), "Demo & \"Co\"");
    EXPECT_EQ(manifest->GetRunFile()->GetPath(), "bin/app");
    EXPECT_TRUE(manifest->IsCountryAllowed("DE"));
    EXPECT_FALSE(manifest->IsCountryAllowed("US"));
    ASSERT_EQ(manifest->GetFiles().size(), 3u);
    EXPECT_EQ(manifest->GetFiles()[0]->GetPath(), "a.txt") << "files in byte order of their paths";
    EXPECT_EQ(manifest->GetFiles()[1]->GetPath(), "bin/app");
    const auto& checksums = manifest->GetFiles()[1]->GetChecksums();
    ASSERT_EQ(checksums.size(), 6u);
    for (std::size_t c = 0; c < checksums.size(); ++c) {
        const std::string chunk = big.substr(c * 1000, 1000);
        EXPECT_EQ(checksums[c], Crc32(chunk.data(), chunk.size())) << "chunk " << c;
    }
    EXPECT_EQ(ReadWholeFile(root / "manifests/pkg/current.xml"), ReadWholeFile(root / "manifests/pkg/3.xml"));
    EXPECT_EQ(ReadWholeFile(root / "packages/partner/pkg/3/bin/app"), big);

    auto nodes = ReadManifest<StandardNodeListManifest>(root / "nodes/partner.xml");
    ASSERT_EQ(nodes->GetNodes().size(), 2u);
    EXPECT_EQ(nodes->GetNodes()[0]->GetHost(), "127.0.0.1:47810");
    EXPECT_EQ(nodes->GetNodes()[0]->GetWeight(), 2u);
    EXPECT_EQ(nodes->GetNodes()[0]->GetPath(), "/packages/");
    EXPECT_EQ(nodes->GetNodes()[1]->GetHost(), "https://127.0.0.1:47811") << "written as given, scheme and all";
}

TEST_F(TalvanePack, NodePathPlacesTheFiles) {
    WriteWholeFile(fs::path(input_.Path()) / "f", "x");
    PackageOptions options = Options();
    options.nodePath = "/cdn/files/";
    options.nodes = {"localhost"};
    BuildPackage(options);
    EXPECT_TRUE(fs::exists(fs::path(output_.Path()) / "cdn/files/partner/pkg/3/f"));
    EXPECT_FALSE(fs::exists(fs::path(output_.Path()) / "manifests/pkg/current.xml")) << "only with --current";
}

TEST_F(TalvanePack, RefusesWhatItCannotRepresentSafely) {
    test::TemporaryFolder outside;
    WriteWholeFile(fs::path(outside.Path()) / "secret", "x");
    fs::create_symlink(fs::path(outside.Path()) / "secret", fs::path(input_.Path()) / "link");
    EXPECT_THROW(BuildPackage(Options()), PackError) << "a link leading out";
    fs::remove(fs::path(input_.Path()) / "link");

    fs::create_directories(fs::path(outside.Path()) / "folder");
    fs::create_directory_symlink(fs::path(outside.Path()) / "folder", fs::path(input_.Path()) / "dirlink");
    try {
        BuildPackage(Options());
        ADD_FAILURE() << "a folder link leading out was packed";
    } catch (const PackError& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("dirlink"), std::string::npos)
            << "the message names the offending entry: " << refusal.what();
    }
    fs::remove(fs::path(input_.Path()) / "dirlink");
    fs::create_symlink("loop", fs::path(input_.Path()) / "loop");
    EXPECT_THROW(BuildPackage(Options()), PackError) << "a link to itself";
    fs::remove(fs::path(input_.Path()) / "loop");
    WriteWholeFile(fs::path(input_.Path()) / "line\nbreak", "x");
    EXPECT_THROW(BuildPackage(Options()), PackError) << "a control character in a name";
    fs::remove(fs::path(input_.Path()) / "line\nbreak");

    WriteWholeFile(fs::path(input_.Path()) / "quote\"name", "x");
    EXPECT_THROW(BuildPackage(Options()), PackError);
    fs::remove(fs::path(input_.Path()) / "quote\"name");
    WriteWholeFile(fs::path(input_.Path()) / "back\\slash", "x");
    EXPECT_THROW(BuildPackage(Options()), PackError);
    fs::remove(fs::path(input_.Path()) / "back\\slash");

    WriteWholeFile(fs::path(input_.Path()) / "ok", "x");
    fs::create_symlink("ok", fs::path(input_.Path()) / "inner-link");
    EXPECT_NO_THROW(BuildPackage(Options())) << "a link to a file inside is packed as that file";

    test::TemporaryFolder nothing;
    PackageOptions empty = Options();
    empty.input = nothing.Path();
    EXPECT_THROW(BuildPackage(empty), PackError) << "a folder without files";

    PackageOptions badId = Options();
    badId.packageId = "../escape";
    EXPECT_THROW(BuildPackage(badId), PackError);
    badId.packageId = "pkg";
    badId.versionId = "1..2";
    EXPECT_THROW(BuildPackage(badId), PackError) << "a version id the engine would refuse";
    PackageOptions badRun = Options();
    badRun.run = "missing";
    EXPECT_THROW(BuildPackage(badRun), PackError);
    PackageOptions badNode = Options();
    for (const std::string node : {"http://host/", "ftp://host", "https://host/files", "https://user@host"}) {
        badNode.nodes = {node};
        EXPECT_THROW(BuildPackage(badNode), PackError) << node;
    }
    PackageOptions badCountries = Options();
    badCountries.countries = {"DE"};
    EXPECT_THROW(BuildPackage(badCountries), PackError) << "countries without a policy";
    EXPECT_FALSE(fs::exists(fs::path(output_.Path()) / "manifests/escape"));
}

TEST_F(TalvanePack, SignedPackageIsSignedOverItsExactBytesWithASha256PerChunk) {
    test::TemporaryFolder keys;
    const std::string keyPath = keys.Join("publisher.key");
    MakeKeyPair(keyPath);
    const PublisherKeys trusted({PublicKey::FromFile(keyPath + ".pub")});

    const std::string big = PatternedBytes(5500);
    WriteWholeFile(fs::path(input_.Path()) / "bin/app", big);
    WriteWholeFile(fs::path(input_.Path()) / "empty", "");
    WriteWholeFile(fs::path(input_.Path()) / "exact", big.substr(0, 2000));
    PackageOptions options = Options();
    options.current = true;
    options.nodes = {"127.0.0.1:47810", "https://cdn.example"};
    options.signKey = keyPath;
    options.issued = 1700000000;
    options.expiresInDays = 30;
    const PackResult result = BuildPackage(options);

    const fs::path root(output_.Path());
    EXPECT_EQ(result.signaturePaths,
              (std::vector<std::string>{(root / "manifests/pkg/3.xml.sig").string(),
                                        (root / "manifests/pkg/current.xml.sig").string(),
                                        (root / "nodes/partner.xml.sig").string()}));
    const std::string manifest = ReadWholeFile(root / "manifests/pkg/3.xml");
    for (const char* name : {"3.xml", "current.xml"}) {
        const fs::path document = root / "manifests/pkg" / name;
        const SignedStatement statement =
            trusted.Verify(ReadWholeFile(document.string() + ".sig"), ReadWholeFile(document),
                           {SignedKind::PackageManifest, "pkg", "3"}, 1700000000);
        EXPECT_EQ(statement.issued, 1700000000) << name;
        ASSERT_TRUE(statement.expires.has_value()) << name;
        EXPECT_EQ(*statement.expires, 1700000000 + 30 * 86400) << name;
    }
    const SignedStatement nodes = trusted.Verify(ReadWholeFile(root / "nodes/partner.xml.sig"),
                                                 ReadWholeFile(root / "nodes/partner.xml"),
                                                 {SignedKind::NodeList, "partner", ""}, 1700000000);
    EXPECT_EQ(nodes.issued, 1700000000);
    EXPECT_THROW(trusted.Verify(ReadWholeFile(root / "nodes/partner.xml.sig"), manifest,
                                {SignedKind::NodeList, "partner", ""}, 1700000000),
                 SignatureRejected)
        << "the node list's signature covers the node list only";

    const std::map<std::string, std::string> digests = Sha256Attributes(manifest);
    ASSERT_EQ(digests.size(), 3u) << manifest;
    EXPECT_EQ(digests.at("bin/app"), ChunkDigests(big, 1000)) << "six chunks, the last one 500 bytes";
    EXPECT_EQ(digests.at("bin/app").size(), 6u * 64);
    EXPECT_EQ(digests.at("exact"), ChunkDigests(big.substr(0, 2000), 1000));
    EXPECT_EQ(digests.at("empty"), "") << "no chunks, no digests";
}

TEST_F(TalvanePack, SignedManifestReadsLikeTheUnsignedOneWhichStaysAsItWas) {
    test::TemporaryFolder keys;
    MakeKeyPair(keys.Join("k"));
    WriteWholeFile(fs::path(input_.Path()) / "bin/app", PatternedBytes(2500));
    WriteWholeFile(fs::path(input_.Path()) / "empty", "");
    PackageOptions options = Options();
    options.run = "bin/app";
    options.current = true;
    options.nodes = {"127.0.0.1:47810"};
    const fs::path root(output_.Path());
    BuildPackage(options);
    const std::string unsigned_ = ReadWholeFile(root / "manifests/pkg/3.xml");
    const std::string unsignedNodes = ReadWholeFile(root / "nodes/partner.xml");
    EXPECT_EQ(unsigned_.find("sha256"), std::string::npos);

    options.signKey = keys.Join("k");
    BuildPackage(options);
    const std::string signed_ = ReadWholeFile(root / "manifests/pkg/3.xml");
    EXPECT_EQ(std::regex_replace(signed_, std::regex(" sha256=\"[0-9a-f]*\""), ""), unsigned_)
        << "signing only adds the attribute";
    EXPECT_EQ(ReadWholeFile(root / "nodes/partner.xml"), unsignedNodes);

    // What a client without publisher keys reads, in one pass and as a tree.
    StandardPackageManifest plain;
    StandardPackageManifest withDigests;
    plain.ReadXml(unsigned_);
    withDigests.ReadXml(signed_);
    const auto tree = ReadManifest<StandardPackageManifest>(root / "manifests/pkg/3.xml");
    for (const StandardPackageManifest* read : {&withDigests, tree.get()}) {
        EXPECT_EQ(read->GetRun(), plain.GetRun());
        ASSERT_EQ(read->GetFiles().size(), plain.GetFiles().size());
        for (std::size_t f = 0; f < plain.GetFiles().size(); ++f) {
            const auto& file = *read->GetFiles()[f];
            EXPECT_EQ(file.GetPath(), plain.GetFiles()[f]->GetPath());
            EXPECT_EQ(file.GetSize(), plain.GetFiles()[f]->GetSize());
            EXPECT_EQ(file.GetChunkSize(), plain.GetFiles()[f]->GetChunkSize());
            EXPECT_EQ(file.GetChecksums(), plain.GetFiles()[f]->GetChecksums());
        }
    }

    // Packed again unsigned, nothing is left that vouches for other bytes.
    options.signKey.clear();
    BuildPackage(options);
    EXPECT_EQ(ReadWholeFile(root / "manifests/pkg/3.xml"), unsigned_);
    for (const char* stale :
         {"manifests/pkg/3.xml.sig", "manifests/pkg/current.xml.sig", "nodes/partner.xml.sig"}) {
        EXPECT_FALSE(fs::exists(root / stale)) << stale;
    }
}

TEST_F(TalvanePack, UnusableSigningOptionsFailBeforeAnythingIsWritten) {
    WriteWholeFile(fs::path(input_.Path()) / "f", "x");
    test::TemporaryFolder keys;
    MakeKeyPair(keys.Join("k"));
    WriteWholeFile(keys.Join("garbage"),
                   "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    // A well-formed private key of another algorithm, one that cannot sign.
    WriteWholeFile(keys.Join("x25519"),
                   "-----BEGIN PRIVATE KEY-----\n"
                   "MC4CAQAwBQYDK2VuBCIEIHCcO1YktuO/9yagx2ZL3stdgvPaRxxMhDL+/WiT97Z/\n"
                   "-----END PRIVATE KEY-----\n");
    for (const std::string& key :
         {keys.Join("missing"), keys.Join("garbage"), keys.Join("k.pub"), keys.Join("x25519"), keys.Path()}) {
        PackageOptions options = Options();
        options.current = true;
        options.nodes = {"localhost"};
        options.signKey = key;
        try {
            BuildPackage(options);
            ADD_FAILURE() << key << " was taken as a signing key";
        } catch (const PackError& refusal) {
            EXPECT_NE(std::string(refusal.what()).find("--sign-key"), std::string::npos) << refusal.what();
        }
    }
    PackageOptions options = Options();
    options.issued = 1700000000;
    EXPECT_THROW(BuildPackage(options), PackError) << "an issue time without a key";
    options.signKey = keys.Join("k");
    options.expiresInDays = 0;
    EXPECT_THROW(BuildPackage(options), PackError) << "expired as it is issued";
    EXPECT_TRUE(fs::is_empty(output_.Path())) << "no package, manifest or signature written";
}

TEST(TalvanePackKeygen, WritesAKeyOnlyItsOwnerReadsAndPrintsTheDeploymentLine) {
    test::TemporaryFolder folder;
    const std::string path = folder.Join("publisher.key");
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunKeygen({"--out", path}, out, err), 0) << err.str();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const PublicKey published = PublicKey::FromFile(path + ".pub");
    EXPECT_EQ(PrivateKey::FromFile(path).Public(), published);
    EXPECT_EQ(out.str(), "publisherKeys = " + published.Text() + "\n");
    const std::vector<PublicKey> deployed =
        ParsePublicKeyList(out.str().substr(std::string("publisherKeys = ").size()));
    ASSERT_EQ(deployed.size(), 1u);
    EXPECT_EQ(deployed[0], published);

    const std::string privateBytes = ReadWholeFile(path);
    std::ostringstream again;
    std::ostringstream againErr;
    EXPECT_EQ(RunKeygen({"--out", path}, again, againErr), 1) << "an existing key is never replaced";
    EXPECT_EQ(ReadWholeFile(path), privateBytes);
    EXPECT_EQ(PublicKey::FromFile(path + ".pub"), published);
    EXPECT_TRUE(again.str().empty());
    EXPECT_NE(againErr.str().find(path), std::string::npos) << againErr.str();

    const std::string orphan = folder.Join("orphan");
    WriteWholeFile(orphan + ".pub", "kept\n");
    std::ostringstream ignored;
    EXPECT_EQ(RunKeygen({"--out", orphan}, ignored, ignored), 1);
    EXPECT_FALSE(fs::exists(orphan)) << "no private key without its public half";
    EXPECT_EQ(ReadWholeFile(orphan + ".pub"), "kept\n");

    const std::vector<std::vector<std::string>> misuses = {{}, {"--out"}, {"--out", ""}, {"--bogus", "x"}};
    for (const auto& arguments : misuses) {
        std::ostringstream usageOut;
        std::ostringstream usageErr;
        EXPECT_EQ(RunKeygen(arguments, usageOut, usageErr), 2) << arguments.size();
        EXPECT_TRUE(usageOut.str().empty());
        EXPECT_EQ(usageErr.str().rfind("talvane-pack keygen: ", 0), 0u) << usageErr.str();
    }
}

TEST(TalvanePackArguments, ParsesListsAndRejectsNonsense) {
    const PackageOptions options = ParsePackArguments(
        {"--input", "in", "--output=out", "--partner", "p", "--package", "k", "--package-version=1", "--name", "N",
         "--chunk-size", "4096", "--nodes", "a:1,b:2", "--weights", "3,4", "--node-path", "/x", "--current"});
    EXPECT_EQ(options.output, "out");
    EXPECT_EQ(options.versionId, "1");
    EXPECT_EQ(options.chunkSize, 4096u);
    EXPECT_EQ(options.nodes, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(options.weights, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_EQ(options.nodePath, "/x/");
    EXPECT_TRUE(options.current);
    EXPECT_TRUE(options.signKey.empty());
    EXPECT_FALSE(options.issued.has_value());
    const PackageOptions signing =
        ParsePackArguments({"--sign-key", "k", "--issued", "1700000000", "--expires-in", "90"});
    EXPECT_EQ(signing.signKey, "k");
    EXPECT_EQ(signing.issued, std::optional<std::int64_t>(1700000000));
    EXPECT_EQ(signing.expiresInDays, std::optional<std::uint32_t>(90));
    using cli::UsageError;
    EXPECT_THROW(ParsePackArguments({"--issued", "-5"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--issued", "99999999999999999999"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--expires-in", "1e3"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--sign-key", ""}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--chunk-size", "-1"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--chunk-size=0"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--chunk-size", "4294967296"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--bogus"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--input"}), UsageError);
    EXPECT_THROW(ParsePackArguments({"--version", "1"}), UsageError) << "the package version is --package-version";

    // The program as a whole: what a build needs is required, named in one line.
    test::TemporaryFolder folder;
    std::ostringstream out, err;
    EXPECT_EQ(RunPack({"--input", folder.Path(), "--output", folder.Path(), "--partner", "p", "--package", "k",
                       "--name", "N"},
                      out, err),
              2);
    EXPECT_EQ(err.str(), "talvane-pack: --package-version is required\nTry 'talvane-pack --help' for more information.\n");
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace tvl::pack
