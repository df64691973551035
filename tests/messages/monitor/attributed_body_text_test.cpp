// Text extraction from archived message bodies: the deterministic typedstream read, the binary
// run scan and the chooser.

#include "messages/monitor/attributed_body_text.h"
#include "support/bplist_builder.h"
#include "support/log_capture.h"
#include "support/typedstream_builder.h"

#include <gtest/gtest.h>

using attributed_body::extractTextFromAttributedBody;
using attributed_body::typedStreamString;
using testing_support::LogCapture;
using testing_support::TypedStreamBuilder;
using Length = TypedStreamBuilder::Length;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(char(v));
    return out;
}

QByteArray runs(std::initializer_list<const char*> parts) {
    QByteArray out;
    for (const char* p : parts) {
        out.append(p);
        out.append('\x01');
    }
    return out;
}

}  // namespace

TEST(AttributedBodyTextTest, DeterministicReadOfEveryLengthForm) {
    const QString longText = QString(300, QChar('a'));
    const QString hugeText = QString(70000, QChar('b'));
    const struct {
        const char* name;
        QString text;
        Length form;
    } cases[] = {{"one byte", QStringLiteral("Hello"), Length::oneByte},
                 {"one byte, multibyte UTF-8", QStringLiteral("héllo 👋"), Length::oneByte},
                 {"16-bit", longText, Length::short16},
                 {"16-bit short text", QStringLiteral("hi"), Length::short16},
                 {"32-bit", hugeText, Length::long32}};
    for (const auto& c : cases) {
        const QByteArray blob = TypedStreamBuilder::attributedString(c.text, c.form);
        EXPECT_EQ(typedStreamString(blob), c.text) << c.name;
        EXPECT_EQ(extractTextFromAttributedBody(blob), c.text) << c.name;
    }
}

TEST(AttributedBodyTextTest, DocumentedExampleLogsTheCharacterCount) {
    QByteArray blob = QByteArray("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x08", 22) + "NSString" +
                      bytes({0x01, 0x94, 0x84, 0x01, 0x2B, 0x05}) + "Hello" + bytes({0x86});
    LogCapture log;
    EXPECT_EQ(extractTextFromAttributedBody(blob), QStringLiteral("Hello"));
    EXPECT_TRUE(log.contains("decoded body via deterministic typedstream read (5 chars)"));
    // The count is of characters as a reader sees them: a thumb with its skin tone is one.
    {
        LogCapture emoji;
        const QString text = QStringLiteral("👍🏽 ok");
        EXPECT_EQ(extractTextFromAttributedBody(TypedStreamBuilder::attributedString(text)), text);
        EXPECT_TRUE(emoji.contains("decoded body via deterministic typedstream read (4 chars)"))
            << emoji.text().toStdString();
    }
    // Whole characters are counted wherever they are: around plain text, across line breaks, in
    // long stretches without plain text.
    const struct {
        QString text;
        int count;
    } counts[] = {
        {QStringLiteral("e\u0301tude"), 5},
        {QStringLiteral("a\r\nb"), 3},
        {QStringLiteral("👨‍👩‍👧 + 1️⃣"), 5},
        {QStringLiteral("🇫🇷🇩🇪"), 2},
        {QString(300, 'x') + QStringLiteral("❤️") + QString(300, 'y'), 601},
        {QStringLiteral("🇫🇷").repeated(300), 300},
        {QStringLiteral("\u0301\u0301x"), 2},
    };
    for (const auto& c : counts) {
        LogCapture counted;
        EXPECT_EQ(extractTextFromAttributedBody(TypedStreamBuilder::attributedString(c.text)), c.text);
        EXPECT_TRUE(counted.contains(QStringLiteral("typedstream read (%1 chars)").arg(c.count)))
            << c.text.left(20).toStdString() << " " << counted.text().toStdString().substr(0, 300);
    }
    // 0x81 0x2C 0x01 is a little-endian 300.
    QByteArray lengthy = QByteArray("xxNSString", 10) + bytes({0x2B, 0x81, 0x2C, 0x01}) + QByteArray(300, 'z');
    EXPECT_EQ(typedStreamString(lengthy)->size(), 300);
}

TEST(AttributedBodyTextTest, DeterministicReadRejectsWhatItCannotTrust) {
    const QByteArray good = TypedStreamBuilder::attributedString(QStringLiteral("Hello"));
    const qsizetype plus = good.indexOf('+', good.indexOf("NSString"));
    const struct {
        const char* name;
        QByteArray blob;
    } cases[] = {
        {"empty", QByteArray()},
        {"eight bytes or fewer", QByteArray("NSString")},
        {"no marker", QByteArray("streamtyped + Hello world")},
        {"no tag after the marker", QByteArray("NSString and no tag")},
        {"tag is the last byte", QByteArray("NSString+")},
        {"zero length", QByteArray("NSString+") + bytes({0x00}) + "+\x05Hello"},
        {"length past the end", QByteArray("NSString+") + bytes({0x09}) + "Hello"},
        {"16-bit length cut off", QByteArray("NSString+") + bytes({0x81, 0x05})},
        {"32-bit length past the end", QByteArray("NSString+") + bytes({0x82, 0xFF, 0xFF, 0xFF, 0xFF}) + "abc"},
        {"malformed UTF-8", QByteArray("NSString+") + bytes({0x03, 0xC3, 0x28, 0x41})},
        {"overlong UTF-8", QByteArray("NSString+") + bytes({0x02, 0xC0, 0xAF})},
        {"UTF-8 surrogate", QByteArray("NSString+") + bytes({0x03, 0xED, 0xA0, 0x80})},
        {"truncated archive", good.left(plus + 4)},
    };
    for (const auto& c : cases) EXPECT_FALSE(typedStreamString(c.blob).has_value()) << c.name;
}

TEST(AttributedBodyTextTest, FirstTagAfterTheMarkerIsTheOnlyOneRead) {
    // A zero length at the first tag: the read yields nothing even though a later tag holds text;
    // the run scan then finds the text.
    const QByteArray blob = QByteArray("NSString") + bytes({0x2B, 0x00}) + "+" + bytes({0x05}) + "Hello";
    EXPECT_FALSE(typedStreamString(blob).has_value());
    EXPECT_EQ(extractTextFromAttributedBody(blob), QStringLiteral("Hello"));
}

TEST(AttributedBodyTextTest, RunScanCutsAtAttributeRunsAndFiltersArchiveNoise) {
    const QByteArray blob = runs({"streamtyped", "NSAttributedString", "+", "Hello", "iI", "NSDictionary"});
    LogCapture log;
    EXPECT_EQ(attributed_body::binaryRunScan(blob), QStringLiteral("Hello"));
    EXPECT_TRUE(log.contains(
        R"(found 6 text strings: ["streamtyped", "NSAttributedString", "+", "Hello", "iI", "NSDictionary"])"));
    EXPECT_TRUE(log.contains("extracted body via binary parsing (1 run(s))"));
}

TEST(AttributedBodyTextTest, RunScanTable) {
    const struct {
        const char* name;
        QByteArray blob;
        std::optional<QString> expected;
    } cases[] = {
        {"two runs joined by a line feed", runs({"first line", "second line"}),
         QStringLiteral("first line\nsecond line")},
        {"trimmed", runs({"  padded  "}), QStringLiteral("padded")},
        {"underscore and NS prefixes", runs({"_private", "NSFoo", "kept"}), QStringLiteral("kept")},
        {"lower-case filters", runs({"Serialized", "ARCHIVE", "kept"}), QStringLiteral("kept")},
        {"noise markers", runs({"com.apple.x", "NS.keys", "x__kIMy", "kept"}), QStringLiteral("kept")},
        {"malformed sequence keeps its prefix", QByteArray("abc\xC3\x28zz", 7), QStringLiteral("abc")},
        // Whole characters survive: combining marks, virama and vowel signs, joiners, variation
        // selectors and keycaps stay with the character they belong to.
        {"Devanagari", runs({"नमस्ते"}), QStringLiteral("नमस्ते")},
        {"decomposed accent", runs({"cafe\u0301 au lait"}), QStringLiteral("cafe\u0301 au lait")},
        {"emoji with presentation selector", runs({"❤️"}), QStringLiteral("❤️")},
        {"family joined by ZWJ", runs({"👨‍👩‍👧"}), QStringLiteral("👨‍👩‍👧")},
        {"keycap", runs({"1️⃣ first"}), QStringLiteral("1️⃣ first")},
        {"skin tone and flag", runs({"👍🏽 🇫🇷"}), QStringLiteral("👍🏽 🇫🇷")},
        {"mixed sentence", runs({"Je t'aime ❤️ — नमस्ते 1️⃣"}),
         QStringLiteral("Je t'aime ❤️ — नमस्ते 1️⃣")},
        // What is no character of text still goes: format and private-use characters, and a
        // combining mark with nothing to sit on.
        {"zero-width space and private use", runs({"a\u200Bb\uE000c"}), QStringLiteral("abc")},
        {"leading lone combining mark", runs({"\u0301abc"}), QStringLiteral("abc")},
        {"control characters only", bytes({0x01, 0x02, 0x1F}), std::nullopt},
        {"invalid lead byte only", bytes({0xFF, 0xFE}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attributed_body::binaryRunScan(c.blob), c.expected) << c.name;
}

TEST(AttributedBodyTextTest, OnlyStructuralTokensIsUnparseable) {
    LogCapture log;
    EXPECT_FALSE(extractTextFromAttributedBody(runs({"Just typed it"})).has_value());
    EXPECT_TRUE(log.contains("only structural typedstream tokens found; unparseable (#168)"));
    EXPECT_FALSE(extractTextFromAttributedBody(runs({"+", "*", "@", "i", "I", "|"})).has_value());
}

TEST(AttributedBodyTextTest, EmptyBlobYieldsNothingWithoutALogLine) {
    LogCapture log;
    EXPECT_FALSE(extractTextFromAttributedBody(QByteArray()).has_value());
    EXPECT_FALSE(log.contains("extractTextFromAttributedBody"));
}

TEST(AttributedBodyTextTest, ChooserPrefersTheTextColumn) {
    const QByteArray body = TypedStreamBuilder::attributedString(QStringLiteral("from body"));
    EXPECT_EQ(attributed_body::messageBodyText(QStringLiteral(" "), body), " ");
    EXPECT_EQ(attributed_body::messageBodyText(QString(), body), "from body");
    EXPECT_EQ(attributed_body::messageBodyText(std::nullopt, QByteArray()), "");
    EXPECT_EQ(attributed_body::messageBodyText(std::nullopt, std::nullopt), "");
    EXPECT_EQ(attributed_body::messageBodyText(std::nullopt, runs({"+"})), "");
}

TEST(AttributedBodyTextTest, VisibleTextIgnoresPlaceholdersAndSpace) {
    EXPECT_FALSE(attributed_body::hasVisibleText(QString()));
    EXPECT_FALSE(attributed_body::hasVisibleText(QString(QChar(0xFFFC)) + " \n" + QChar(0xFFFD) + QChar(0x00A0)));
    EXPECT_TRUE(attributed_body::hasVisibleText(QString(QChar(0xFFFC)) + "a"));
    EXPECT_TRUE(attributed_body::hasVisibleText(QStringLiteral("👍")));
}

TEST(AttributedBodyTextTest, BuilderWritesTheArchiveLayout) {
    const QByteArray blob = TypedStreamBuilder::attributedString(QStringLiteral("Hi"));
    for (const char* part : {"streamtyped", "NSMutableAttributedString", "NSAttributedString", "NSObject", "NSString",
                             "iI", "NSDictionary"})
        EXPECT_TRUE(blob.contains(part)) << part;
    EXPECT_LT(blob.indexOf("NSMutableAttributedString"), blob.indexOf("NSString"));
    EXPECT_LT(blob.indexOf("NSString"), blob.indexOf("iI"));
    EXPECT_EQ(TypedStreamBuilder::lengthPrefix(300, Length::automatic), bytes({0x81, 0x2C, 0x01}));
    EXPECT_EQ(TypedStreamBuilder::lengthPrefix(70000, Length::automatic), bytes({0x82, 0x70, 0x11, 0x01, 0x00}));
}

TEST(AttributedBodyTextTest, KeyedArchiveAndPropertyListStepsComeFirst) {
    using testing_support::BplistBuilder;
    const QString text = QString::fromUtf8("Keyed \xf0\x9f\x8e\x89 body");

    // A keyed archive of an attributed string wins before any typedstream reading, silently.
    {
        LogCapture log;
        EXPECT_EQ(extractTextFromAttributedBody(BplistBuilder::attributedStringArchive(text)), text);
        EXPECT_FALSE(log.contains("MessagesMonitor.extractTextFromAttributedBody()"));
    }
    // A property list naming the message part's string, preferred over "string".
    const struct {
        const char* partKey;
        const char* stringKey;
        std::optional<QString> expected;
    } table[] = {
        {"from part", "from string", QStringLiteral("from part")},
        {"", "from string", QStringLiteral("from string")},
    };
    for (const auto& row : table) {
        BplistBuilder b;
        const int root = b.dict({{b.ascii("__kIMMessagePartAttributedStringKey"), b.ascii(row.partKey)},
                                 {b.ascii("string"), b.ascii(row.stringKey)}});
        EXPECT_EQ(extractTextFromAttributedBody(b.finish(root)), row.expected) << row.partKey;
    }
    // An archive whose root is no attributed string falls through to the later steps.
    LogCapture log;
    const auto other = extractTextFromAttributedBody(BplistBuilder::attributedStringArchive("hidden", "NSDictionary"));
    EXPECT_NE(other, std::optional<QString>(QStringLiteral("hidden")));
}

TEST(AttributedBodyTextTest, Utf8DecodingAtEveryPositionOfTheWordLoop) {
    // Plain text is read eight bytes at a time: a multibyte or malformed sequence is placed at and
    // around each word boundary, and the result is compared with Qt's own decoder.
    const QByteArray pieces[] = {"é", "€", "😀", "\xEF\xBF\xBF" /* noncharacter U+FFFF */};
    for (int prefix = 0; prefix <= 17; ++prefix) {
        for (const QByteArray& piece : pieces) {
            const QByteArray valid = QByteArray(prefix, 'a') + piece + QByteArray(9, 'b');
            EXPECT_EQ(attributed_body::decodeUtf8Strict(valid.constData(), valid.size()), QString::fromUtf8(valid))
                << prefix;
            EXPECT_EQ(attributed_body::decodeUtf8Prefix(valid.constData(), valid.size()), QString::fromUtf8(valid));
        }
        for (const QByteArray& bad : {QByteArray("\xC3"), QByteArray("\xC0\xAF"), QByteArray("\xED\xA0\x80"),
                                      QByteArray("\xF4\x90\x80\x80"), QByteArray("\x80"), QByteArray("\xFF")}) {
            const QByteArray malformed = QByteArray(prefix, 'a') + bad + QByteArray(9, 'b');
            EXPECT_FALSE(attributed_body::decodeUtf8Strict(malformed.constData(), malformed.size())) << prefix;
            EXPECT_EQ(attributed_body::decodeUtf8Prefix(malformed.constData(), malformed.size()), QString(prefix, 'a'));
        }
    }
    EXPECT_EQ(attributed_body::decodeUtf8Strict("", 0), QString());
}
