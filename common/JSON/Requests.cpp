/*
 * Helpers over a Connection for sending a request and for answering one. SendRequest fills in
 * default handlers that log the outcome under the peer and command names, then forwards to
 * Connection::Request. SendResponse builds an answer that echoes the request's cmd and tag with
 * the error word, then forwards it to Connection::Send. Both log and return false when no
 * connection is given.
 */
#include "common/JSON/Requests.h"

#include <json/writer.h>

#include "common/Core/Logging.h"

namespace tarnwick::JSON {

namespace {

// These let one log format read well with or without a peer name: peer "relay" gives "No relay
// connection" and "relay's 'ping' request", while an empty peer gives "No connection".
const char* Blank(const std::string& peer) { return peer.empty() ? "" : " "; }
const char* Possessive(const std::string& peer) { return peer.empty() ? "" : "'s "; }

} // namespace

bool SendRequest(const Connection::Ptr& connection, ResponseHandler onResponse, ErrorHandler onError,
                 const Json::Value& packet, const std::string& peer)
{
    // cmd is captured by value into the default handlers, so they can still log after packet is
    // gone; a packet that is not an object logs an empty command.
    const std::string cmd = packet.isObject() ? AsText(packet["cmd"]) : std::string();
    if (!onResponse)
        onResponse = [peer, cmd](const Json::Value& answer) { LogOkResponse(peer, cmd, answer); };
    if (!onError)
        onError = [peer, cmd](const std::string& err, const Json::Value& answer) {
            LogErrorResponse(peer, cmd, err, answer);
        };
    if (connection) {
        connection->Request(packet, std::move(onResponse), std::move(onError));
        return true;
    }
    LOG_ERROR("No %s%sconnection to send the command '%s' to.", peer.c_str(), Blank(peer), cmd.c_str());
    return false;
}

bool SendResponse(const Json::Value& request, const std::string& err, const Json::Value& members,
                  const std::string& peer, const Connection::Ptr& connection)
{
    // Members that are not an object are dropped in favour of an empty object. cmd, tag and err
    // are written last, so they overwrite any members of the same names.
    Json::Value answer = members.isObject() ? members : Json::Value(Json::objectValue);
    const bool isObject = request.isObject();
    answer["cmd"] = isObject ? request["cmd"] : Json::Value();
    answer["tag"] = isObject ? request["tag"] : Json::Value();
    answer["err"] = err;
    if (connection)
        return connection->Send(answer), true;
    const std::string cmd = isObject ? AsText(request["cmd"]) : std::string();
    LOG_ERROR("No %s%sconnection to send the answer to command '%s' to.", peer.c_str(), Blank(peer), cmd.c_str());
    return false;
}

void LogErrorResponse(const std::string& peer, const std::string& cmd, const std::string& err, const Json::Value&)
{
    LOG_ERROR("%s%s'%s' request failed with error: %s", peer.c_str(), Possessive(peer), cmd.c_str(), err.c_str());
}

void LogOkResponse(const std::string& peer, const std::string& cmd, const Json::Value& packet)
{
    // Building the indented text is skipped unless the level GetLevel(0) reports is at least
    // kDebug.
    if (Core::Logging::GetLevel(0) < Core::Logging::kDebug)
        return;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    const std::string text = Json::writeString(builder, packet);
    LOG_DEBUG("%s%s'%s' request completed successfuly. response: %s", peer.c_str(), Possessive(peer), cmd.c_str(),
              text.c_str());
}

} // namespace tarnwick::JSON
