/*
 * Keeps the central server's banners in a mutex-guarded store. Update chooses a full Replace or a
 * per-id Merge from the message's diff flag, and Get returns a copy taken under the lock.
 */
#include "service/session/Banners.h"

#include "service/session/JsonRead.h"

namespace tarnwick::Banners {

void Update(Store& store, const Json::Value& message)
{
    const Json::Value& banners = JsonRead::Get(message, "banners");
    // A missing or false diff means a full set; a non-object full set empties the store.
    if (!JsonRead::Bool(JsonRead::Get(message, "diff"))) {
        Replace(store, banners);
    } else if (banners.isObject()) {
        Merge(store, banners);
    }
}

void Replace(Store& store, const Json::Value& banners)
{
    // The copy is built outside the lock, and only the swap happens under it.
    Json::Value copy = banners.isObject() ? banners : Json::Value(Json::objectValue);
    std::lock_guard<std::mutex> guard(store.lock);
    store.banners.swap(copy);
}

void Merge(Store& store, const Json::Value& banners)
{
    if (!banners.isObject()) {
        return;
    }
    std::lock_guard<std::mutex> guard(store.lock);
    for (const auto& id : banners.getMemberNames()) {
        const Json::Value& banner = banners[id];
        // A banner with a missing or false valid flag is removed, even if the store did not have
        // it.
        if (JsonRead::Bool(JsonRead::Get(banner, "valid"))) {
            store.banners[id] = banner;
        } else {
            store.banners.removeMember(id);
        }
    }
}

Json::Value Get(Store& store)
{
    std::lock_guard<std::mutex> guard(store.lock);
    return store.banners;
}

} // namespace tarnwick::Banners
