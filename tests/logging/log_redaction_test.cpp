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
