/*
 * Holds no chats at all: every GUI request fails with false, an incoming channel is terminated,
 * and node status changes are ignored. The only state is the delegate pointer, which SetDelegate
 * stores and Terminate clears under the same lock.
 */
#include "service/control/ChatManager.h"

#include "common/Core/Logging.h"

namespace tarnwick {

void Session::ChatManager::SetDelegate(Delegate* d)
{
    std::lock_guard<std::mutex> guard(lock);
    delegate = d; // no chats yet, so nothing to report to it
}

void Session::ChatManager::Terminate()
{
    // The counts are fixed at 0 because no chats or channels exist.
    LOG_DEBUG("terminating %d chats...", 0);
    LOG_DEBUG("closing %d chat channels...", 0);
    std::lock_guard<std::mutex> guard(lock);
    // Terminate drops the delegate under the same lock SetDelegate uses.
    delegate = nullptr;
}

bool Session::ChatManager::Gui_OpenChat(const std::string& nodeId)
{
    LOG_WARNING("Chat with node %s is not available", nodeId.c_str());
    return false;
}

bool Session::ChatManager::Gui_SendMsg(const std::string&, const std::string&, const std::string&)
{
    return false; // no chat is ever ready
}

bool Session::ChatManager::Gui_AckMsg(const std::string&, const std::string&, const std::string&)
{
    return false;
}

bool Session::ChatManager::Gui_GetChatHistory(const std::string&, std::string&, Json::Value&)
{
    return false;
}

void Session::ChatManager::NodeStatusChanged(const std::string&, const std::string&) {}

bool Session::ChatManager::Channel_HasEstablished(const std::string& nodeId, IO::Transport::Ptr transport)
{
    LOG_WARNING("No chat with node %s takes the channel", nodeId.c_str());
    // The channel is terminated so it is not left open with no chat to own it; a null transport is
    // tolerated.
    if (transport) {
        transport->Terminate();
    }
    return false;
}

} // namespace tarnwick
