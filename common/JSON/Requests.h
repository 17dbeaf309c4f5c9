#pragma once
#include <string>

#include <json/value.h>

#include "common/JSON/Connection.h"

namespace tarnwick::JSON {

// Sends a request when there is a connection; missing handlers log the outcome.
bool SendRequest(const Connection::Ptr& connection, ResponseHandler onResponse, ErrorHandler onError,
                 const Json::Value& packet, const std::string& peer);

// Answers a received request: its "cmd" and "tag" plus the error word.
bool SendResponse(const Json::Value& request, const std::string& err, const Json::Value& members,
                  const std::string& peer, const Connection::Ptr& connection);

void LogErrorResponse(const std::string& peer, const std::string& cmd, const std::string& err,
                      const Json::Value& packet);
void LogOkResponse(const std::string& peer, const std::string& cmd, const Json::Value& packet);

} // namespace tarnwick::JSON
