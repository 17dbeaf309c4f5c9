#pragma once
#include <mutex>

#include <json/value.h>

// Messages of the central server for the user, kept per session as received.
namespace tarnwick::Banners {

struct Store {
    std::mutex lock;
    Json::Value banners{Json::objectValue};
};

// Applies an "x_banners" message: a complete set, or a difference when "diff" is true.
void Update(Store& store, const Json::Value& message);
// The store becomes the given set (an empty one when it is not an object).
void Replace(Store& store, const Json::Value& banners);
// A difference: banners whose "valid" is false (or missing) go, the others replace theirs.
void Merge(Store& store, const Json::Value& banners);
Json::Value Get(Store& store);

} // namespace tarnwick::Banners
