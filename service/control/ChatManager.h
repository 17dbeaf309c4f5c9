/*
 * Declares the chat manager nested in Session and the Delegate interface its owner implements. The
 * Gui_ methods are entry points for the GUI, NodeStatusChanged passes on node status, and
 * Channel_HasEstablished hands over a peer channel when one arrives. Every method is virtual so a
 * subclass can replace the behaviour. The delegate is a raw pointer set by SetDelegate and cleared
 * by Terminate, guarded by lock, and the class cannot be copied.
 */
#pragma once
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/IO/Transport.h"
#include "service/session/Session.h"

namespace tarnwick {

// Chats between this node and other nodes of the account. For now it holds no
// chats: the chat protocol and its peer channels come with the chat itself.
class Session::ChatManager {
public:
    // Implemented by the owner: it takes chat status and message notifications, answers
    // node-status and session-info queries, and carries requests to the master.
    class Delegate : public Session::Info {
    public:
        virtual void ChatChangesStatus(const std::string& nodeId, const std::string& status) = 0;
        virtual void ChatGotMessage(const std::string& nodeId, const Json::Value& message) = 0;
        virtual void ChatChangesStatusWithHistory(const std::string& nodeId, const std::string& status,
                                                  const Json::Value& messages) = 0;
        // The packet goes to the master with separate handlers for the ack, the answer and an
        // error.
        virtual bool ChatRequestsMaster(const Json::Value& packet, AckHandler ack, ResponseHandler answer,
                                        ErrorHandler error) = 0;
        virtual std::string ChatWantsNodeStatus(const std::string& nodeId) = 0;
        virtual bool ChatHasValidSessionInfo() = 0;
    };

    ChatManager() = default;
    virtual ~ChatManager() = default;
    ChatManager(const ChatManager&) = delete;
    ChatManager& operator=(const ChatManager&) = delete;

    virtual void SetDelegate(Delegate* delegate);
    virtual void Terminate();
    virtual bool Gui_OpenChat(const std::string& nodeId);
    virtual bool Gui_SendMsg(const std::string& messageId, const std::string& nodeId, const std::string& text);
    virtual bool Gui_AckMsg(const std::string& nodeId, const std::string& messageId, const std::string& status);
    virtual bool Gui_GetChatHistory(const std::string& nodeId, std::string& status, Json::Value& messages);
    virtual void NodeStatusChanged(const std::string& nodeId, const std::string& status);
    virtual bool Channel_HasEstablished(const std::string& nodeId, IO::Transport::Ptr transport);

protected:
    std::mutex lock;
    // Not owned: the manager never deletes it, and it is read or changed only while holding lock.
    Delegate* delegate = nullptr;
};

} // namespace tarnwick
