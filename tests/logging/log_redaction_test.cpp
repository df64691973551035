#include "logging/log_redaction.h"

#include <gtest/gtest.h>

TEST(LogRedaction, Table) {
    const struct {
        const char* in;
        const char* out;
    } table[] = {
        // plain JSON: the value with its quotes is replaced, the blanks around the colon stay
        {R"({"token": "abc123"})", R"({"token": "<redacted>"})"},
        {R"({"access_token":"a","refresh_token" :  "b"})",
         R"({"access_token":"<redacted>","refresh_token" :  "<redacted>"})"},
        // keys in any case
        {R"({"Authorization":"Bearer x","PASSWORD":"p","ApiKey":"k"})",
         R"({"Authorization":"<redacted>","PASSWORD":"<redacted>","ApiKey":"<redacted>"})"},
        // an escaped quote inside the value is redacted with the rest of it
        {R"({"authorization":"Bearer \"quoted\" \\ end","x":1})", R"({"authorization":"<redacted>","x":1})"},
        // escaped JSON carried in a string: the second pass keeps the escaped form
        {R"({"payload":"{\"access_token\":\"secret\"}"})", R"({"payload":"{\"access_token\":\"<redacted>\"}"})"},
        // non-string values and look-alike keys are left alone
        {R"({"token": 42, "secret": null, "password": true, "apiKey": {"a":"b"}})",
         R"({"token": 42, "secret": null, "password": true, "apiKey": {"a":"b"}})"},
        {R"({"tokenType":"Bearer","my_token":"x"})", R"({"tokenType":"Bearer","my_token":"x"})"},
        // an escaped value with an escape sequence of its own is not matched by the second pass,
        // but the carried JSON is read as JSON and its secret redacted all the same
        {R"({"payload":"{\"secret\":\"a\\\\b\"}"})", R"({"payload":"{\"secret\":\"<redacted>\"}"})"},
        {"", ""},
        {"no keys here", "no keys here"},
    };
    for (const auto& row : table)
        EXPECT_EQ(redactForLog(QString::fromUtf8(row.in)), QString::fromUtf8(row.out)) << row.in;
}

TEST(LogRedaction, JsonIsReadAsJsonWhateverTheSpelling) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } table[] = {
        {"key spelled with an escape", R"({"\u0061ccessToken":"abc","x":"\u0074oken"})",
         R"({"\u0061ccessToken":"<redacted>","x":"\u0074oken"})"},
        {"escaped key in any case", R"({"T\u004fKEN" :	"abc"})", R"({"T\u004fKEN" :	"<redacted>"})"},
        {"in an array, deep", R"([1,[{"a":[{"pass\u0077ord":"p"}]}]])",
         R"([1,[{"a":[{"pass\u0077ord":"<redacted>"}]}]])"},
        {"carried JSON with an escaped key", R"({"payload":"{\"\\u0061pi_key\":\"k\",\"n\":1}"})",
         R"({"payload":"{\"\\u0061pi_key\":\"<redacted>\",\"n\":1}"})"},
        // (a carried string that had to change is written back with the plain escapes)
        {"carried twice", R"({"p":"{\"q\":\"{\\\"s\\u0065cret\\\":\\\"v\\\"}\"}"})",
         R"({"p":"{\"q\":\"{\\\"secret\\\":\\\"<redacted>\\\"}\"}"})"},
        // what the JSON reading does not touch
        {"already redacted", R"({"\u0074oken":"<redacted>"})", R"({"\u0074oken":"<redacted>"})"},
        {"object after an escaped key", R"({"\u0074oken":{"a":"b"}})", R"({"\u0074oken":{"a":"b"}})"},
        {"look-alike key", R"({"\u0074okenType":"Bearer"})", R"({"\u0074okenType":"Bearer"})"},
        {"not JSON: patterns only", R"(x {"\u0074oken":"abc")", R"(x {"\u0074oken":"abc")"},
    };
    for (const auto& row : table)
        EXPECT_EQ(redactForLog(QString::fromUtf8(row.in)), QString::fromUtf8(row.out)) << row.name;
}

TEST(LogRedaction, ValuesTooLongForThePatternsAreRedactedNotPassed) {
    // Far longer than the pattern engine's stack takes: its match fails.
    const QString secret(100'000, QLatin1Char('s'));
    const QString escapedSecret = QString(30'000, QLatin1Char('e')) + "\\\"" + QString(30'000, QLatin1Char('e'));
    const struct {
        const char* name;
        QString in;
        QString out;
    } table[] = {
        {"JSON", R"({"type":"t","token":")" + secret + R"(","n":1})", R"({"type":"t","token":"<redacted>","n":1})"},
        {"JSON, value with escapes", R"({"token":")" + escapedSecret + R"("})", R"({"token":"<redacted>"})"},
        {"not JSON: the unchecked rest is dropped", R"(frame {"token":")" + secret + R"("})", "<redacted>"},
        {"not JSON: what was checked stays", R"(x "token":"a" y "token":")" + secret + R"(" z)",
         R"(x "token":"<redacted>"<redacted>)"},
    };
    for (const auto& row : table) {
        const QString out = redactForLog(row.in);
        EXPECT_EQ(out, row.out) << row.name;
        EXPECT_FALSE(out.contains(QStringLiteral("ssss"))) << row.name;
    }
}

// Signed URLs carry their credentials in the query: what reaches the log keeps the URL up to its
// query and its fragment, in plain text, in JSON and in JSON carried in a string.
TEST(LogRedaction, URLQueriesAreRedacted) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } table[] = {
        {"signed URL in a frame",
         R"({"attachments":["https://files.example/a/b.jpg?X-Sig=abc&Expires=9","https://x.example/p"]})",
         R"({"attachments":["https://files.example/a/b.jpg?<redacted>","https://x.example/p"]})"},
        {"fragment kept", R"({"u":"http://h/p?k=v#top"})", R"({"u":"http://h/p?<redacted>#top"})"},
        {"escaped slashes and ampersand", R"({"u":"https:\/\/h\/p?sig=a\u0026t=b"})",
         R"({"u":"https:\/\/h\/p?<redacted>"})"},
        {"escaped question mark", R"({"u":"https://h/p\u003Fsig=a"})", R"({"u":"https://h/p\u003F<redacted>"})"},
        {"carried JSON", R"({"p":"{\"url\":\"https://h/p?sig=a\"}"})",
         R"({"p":"{\"url\":\"https://h/p?<redacted>\"}"})"},
        {"plain text, any case", "GET HTTPS://h/p?sig=a done", "GET HTTPS://h/p?<redacted> done"},
        {"two in a row", "https://a/?x=1 https://b/c?y=2", "https://a/?<redacted> https://b/c?<redacted>"},
        // what stays as it is
        {"no query", R"({"u":"https://h/p","q":"a?b"})", R"({"u":"https://h/p","q":"a?b"})"},
        {"empty query", "https://h/p? next", "https://h/p? next"},
        {"other schemes", "ftp://h/p?x=1 file:///t?x=1 http:/h?x=1", "ftp://h/p?x=1 file:///t?x=1 http:/h?x=1"},
    };
    for (const auto& row : table)
        EXPECT_EQ(redactForLog(QString::fromUtf8(row.in)), QString::fromUtf8(row.out)) << row.name;

    // A query far too long for any pattern is redacted whole.
    const QString longQuery = "https://h/p?" + QString(200'000, u'a') + " end";
    EXPECT_EQ(redactForLog(longQuery), QStringLiteral("https://h/p?<redacted> end"));
}

// A reference may be percent-encoded, as a whole or in part; it is decoded before it is used, so
// its query is judged on the decoded form too.
TEST(LogRedaction, PercentEncodedURLsAreDecodedThenJudged) {
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } table[] = {
        {"encoded as a whole, in a frame",
         R"({"attachments":["https%3A%2F%2Ffiles.example%2Fa%2Fb.jpg%3FX-Sig%3Ds3cr3t%26Expires%3D9"]})",
         R"({"attachments":["https%3A%2F%2Ffiles.example%2Fa%2Fb.jpg%3F<redacted>"]})"},
        {"lower-case escapes, in a list", R"(["https%3a%2f%2fh%2fp%3fsig%3ds3cr3t", "https://x.example/p"])",
         R"(["https%3a%2f%2fh%2fp%3f<redacted>", "https://x.example/p"])"},
        {"encoded twice", "get https%253A%252F%252Fh%252Fp%253Fsig%253Ds3cr3t now",
         "get https%253A%252F%252Fh%252Fp%253F<redacted> now"},
        {"only the question mark encoded", "https://h/p%3Fsig=s3cr3t", "https://h/p%3F<redacted>"},
        {"an earlier question mark encoded twice", "https%3A%2F%2Fh%2Fp%253Fsig%3Ds3cr3t%3Fx%3D1",
         "https%3A%2F%2Fh%2Fp%253F<redacted>"},
        {"escaped JSON carried in a string", R"({"p":"{\"u\":\"http%3A%2F%2Fh%2Fp%3Fk%3Ds3cr3t\"}"})",
         R"({"p":"{\"u\":\"http%3A%2F%2Fh%2Fp%3F<redacted>\"}"})"},
        // what stays as it is
        {"encoded, no query", "https%3A%2F%2Fh%2Fa%20b.jpg", "https%3A%2F%2Fh%2Fa%20b.jpg"},
        {"encoded query of a fragment", "https%3A%2F%2Fh%2Fp%23a%3Fb", "https%3A%2F%2Fh%2Fp%23a%3Fb"},
        {"another scheme", "ftp%3A%2F%2Fh%2Fp%3Fx%3D1", "ftp%3A%2F%2Fh%2Fp%3Fx%3D1"},
        {"an invalid escape", "https%3A%2F%2Fh%2Fp%ZZ", "https%3A%2F%2Fh%2Fp%ZZ"},
        {"a plain percent", "battery at 20% ?", "battery at 20% ?"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(redactForLog(QString::fromUtf8(row.in)), QString::fromUtf8(row.out)) << row.name;
        EXPECT_EQ(withoutURLQueries(QString::fromUtf8(row.in)), QString::fromUtf8(row.out)) << row.name;
    }
    // One word of a hundred thousand encoded URLs is read in one pass, not one per URL.
    QString word;
    for (int i = 0; i < 100'000; ++i) word += QStringLiteral("http%3A%2F%2Fh%2F");
    EXPECT_EQ(withoutURLQueries(word + " end"), word + " end");
    EXPECT_EQ(withoutURLQueries(word + "%3Fk%3Dv end"), word + "%3F<redacted> end");
}

// A raw frame is logged up to the limit and the line says how long it was; the part kept is
// redacted as the beginning of JSON, so a cut never shows part of a secret.
TEST(LogRedaction, FramesAreCutWithTheirLengthNoted) {
    constexpr std::int64_t kLimit = 40;
    const struct {
        const char* name;
        const char* in;
        const char* out;
    } table[] = {
        {"short: as redactForLog", R"({"token":"abc","u":"https://h/p?s=1"})",
         R"({"token":"<redacted>","u":"https://h/p?<redacted>"})"},
        {"long: cut, redacted before the cut", R"({"token":"abc","message":"hello hello hello hello hello"})",
         R"({"token":"<redacted>","message":"hello hello he … [cut, 57 characters in all])"},
        {"cut inside a secret", R"({"type":"oauth","accessToken":"eyJhbGciOiJIUzI1NiJ9.payload"})",
         R"({"type":"oauth","accessToken":"<redacted> … [cut, 61 characters in all])"},
        {"cut inside a secret whose key has an escape", R"({"type":"x","\u0074oken":"abcdefghijklmnop"})",
         R"({"type":"x","\u0074oken":"<redacted> … [cut, 44 characters in all])"},
        {"cut inside carried JSON", R"({"p":"{\"secret\":\"abcdefghijklmnopqrstuvwxyz\"}"})",
         R"({"p":"{\"secret\":\"<redacted> … [cut, 51 characters in all])"},
        {"cut inside a signed URL", R"({"attachments":["https://h/a.jpg?X-Sig=abcdefghijklmnop"]})",
         R"({"attachments":["https://h/a.jpg?<redacted> … [cut, 58 characters in all])"},
        {"not JSON, cut inside a secret", R"(x {"password":"hunter2 hunter2 hunter2 hunter2")",
         R"(x {"password":"<redacted> … [cut, 47 characters in all])"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(redactFrameForLog(QString::fromUtf8(row.in), kLimit), QString::fromUtf8(row.out)) << row.name;
        EXPECT_EQ(redactFrameForLog(QByteArray(row.in), kLimit),
                  QString::fromUtf8(row.out).replace("characters in all", "bytes in all"))
            << row.name;
    }

    // A data frame cut inside a character keeps whole characters only; invalid bytes become U+FFFD.
    const QByteArray accents = QByteArray("{\"m\":\"") + QByteArray("\xc3\xa9").repeated(100) + "\"}";
    EXPECT_EQ(redactFrameForLog(accents, 10), QStringLiteral("{\"m\":\"éééé … [cut, 208 bytes in all]"));
    EXPECT_EQ(redactFrameForLog(QByteArray("{\"type\":\"\xff\xfe\"}"), kLimit),
              QStringLiteral("{\"type\":\"\uFFFD\uFFFD\"}"));

    // A 64 MB frame costs the line its limit, not its size.
    const QString huge = R"({"type":"x","data":")" + QString(64 * 1024 * 1024, u'z') + R"("})";
    const QString line = redactFrameForLog(huge);
    EXPECT_LT(line.size(), 17 * 1024);
    EXPECT_TRUE(line.endsWith(QStringLiteral(" … [cut, %1 characters in all]").arg(huge.size())));
}
