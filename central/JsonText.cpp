/*
 * Converts between Json::Value and text with jsoncpp: CompactText writes without indentation
 * through one builder shared by all calls, and ParseText reads the whole string, returning false
 * when it is not valid JSON.
 */
#include "central/JsonText.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace tarnwick::Central {

std::string CompactText(const Json::Value& v)
{
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }();
    return Json::writeString(builder, v);
}

bool ParseText(const std::string& text, Json::Value& out)
{
    static const Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &out, nullptr);
}

} // namespace tarnwick::Central
