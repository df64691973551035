#include "logging/log_redaction.h"

#include <gtest/gtest.h>

TEST(LogRedaction, Table) {
    const struct {
        const char* in;
        const char* out;
    } table[] = {
        // plain JSON: the value with its quotes is replaced, the blanks around the colon stay
        {R"({"token": "abc123"})", R"({"token": "<redacted>"})"},
        {R"({"access_token":"a","refresh_token" :  "b"})", R"({"access_token":"<redacted>","refresh_token" :  "<redacted>"})"},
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
        // an escaped value with an escape sequence of its own is not matched by the second pass
        {R"({"payload":"{\"secret\":\"a\\\\b\"}"})", R"({"payload":"{\"secret\":\"a\\\\b\"}"})"},
        {"", ""},
        {"no keys here", "no keys here"},
    };
    for (const auto& row : table)
        EXPECT_EQ(redactForLog(QString::fromUtf8(row.in)), QString::fromUtf8(row.out)) << row.in;
}
