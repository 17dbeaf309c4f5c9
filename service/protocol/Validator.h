/*
 * Declares a small schema language for decoded protocol v3 messages. A Schema holds CmdMember
 * checks that run in order: Command and Tag for the meta keys, an optional Error, and Param
 * entries. Each Param wraps a Member<T>, which finds its key in the message and hands the value to
 * a Type. Object, Array<T> and Map<T> nest further Members or Types and push a path segment
 * through Context::Child, so each recorded text names where it arose. Every Check returns whether
 * the shared Context is still free of errors, and later checks use that to skip work.
 */
#pragma once
// Declarative checks of decoded protocol v3 messages. A check never changes
// or refuses a message: it records texts, the caller decides what to do.
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::protocolv3::validate {

// Path of the part of the message under examination ("" at the root).
class Scope {
public:
    Scope() = default;
    // Each segment adds "/" and its name: the root "" with "hello" gives "/hello".
    Scope(const Scope& parent, const std::string& segment) : path(parent.path + "/" + segment) {}
    const std::string& Path() const { return path; }

private:
    std::string path;
};

// One validation: the texts recorded so far and the current scope.
class Context {
public:
    // Every text is prefixed with the scope that is current when it is recorded.
    void Record(const std::string& message) { errors.push_back(scope.Path() + ": " + message); }
    void AddError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // True only while nothing has been recorded in this whole validation; it is not a per-check
    // result.
    bool Ok() const { return errors.empty(); }
    const std::vector<std::string>& Errors() const { return errors; }
    const Scope& CurrentScope() const { return scope; }

    // Enters a child scope for the lifetime of the object.
    class Child {
    public:
        Child(Context& context, const std::string& segment);
        ~Child();
        // Copying is deleted because each Child must restore its saved scope exactly once.
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;

    private:
        Context& context;
        // The scope at entry, which the destructor puts back.
        Scope saved;
    };

private:
    std::vector<std::string> errors;
    Scope scope;
};

// ---- value types ----------------------------------------------------------

class Type {
public:
    virtual ~Type() = default;
    // name is the text used in the recorded messages; the return value is the context's Ok() after
    // the check.
    virtual bool Check(const std::string& name, const Json::Value& value, Context& context) const = 0;
};

class String : public Type {
public:
    // With the default of false, "" is refused unless allowEmpty is set.
    explicit String(bool allowEmpty = false) : allowEmpty(allowEmpty) {}
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;

private:
    bool allowEmpty;
};

class Int : public Type {
public:
    // Either bound may be absent, and both are inclusive, so Int(3, 3) accepts only 3. A value
    // beyond 32 bits is reported against the bound or, if that is absent, against the int32_t
    // limit.
    Int(std::optional<int32_t> minValue = std::nullopt, std::optional<int32_t> maxValue = std::nullopt)
        : minValue(minValue), maxValue(maxValue)
    {
    }
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;

private:
    std::optional<int32_t> minValue;
    std::optional<int32_t> maxValue;
};

class Bool : public Type {
public:
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;
};

class StringEnum : public Type {
public:
    explicit StringEnum(std::vector<std::string> allowed) : allowed(std::move(allowed)) {}
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;

private:
    std::vector<std::string> allowed;
};

class IntEnum : public Type {
public:
    explicit IntEnum(std::vector<int32_t> allowed) : allowed(std::move(allowed)) {}
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;

private:
    std::vector<int32_t> allowed;
};

class AnyMember;

class Object : public Type {
public:
    // objectName is the scope segment for the members and appears in the empty-object text.
    Object(std::string objectName, std::vector<std::shared_ptr<AnyMember>> members)
        : objectName(std::move(objectName)), members(std::move(members))
    {
    }
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;

private:
    std::string objectName;
    std::vector<std::shared_ptr<AnyMember>> members;
};

class AnyArray : public Type {
public:
    // exactSize -1 accepts any length; with both defaults, any array passes.
    explicit AnyArray(bool allowEmpty = true, int32_t exactSize = -1) : allowEmpty(allowEmpty), exactSize(exactSize) {}
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;

private:
    bool allowEmpty;
    int32_t exactSize;
};

template <class T>
class Array : public AnyArray {
public:
    Array(bool allowEmpty, int32_t exactSize, T element) : AnyArray(allowEmpty, exactSize), element(std::move(element)) {}
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override
    {
        // The base check returns the whole context's state, so an error recorded earlier anywhere
        // also skips the elements.
        if (!AnyArray::Check(name, value, context))
            return false;
        Context::Child child(context, name);
        // Elements are named "#0", "#1", and so on under the array's name. The loop stops at the
        // first element that records a text.
        for (Json::ArrayIndex i = 0; i < value.size() && context.Ok(); ++i)
            element.Check("#" + std::to_string(i), value[i], context);
        return context.Ok();
    }

private:
    T element;
};

class AnyMap : public Type {
public:
    // With the default of true, {} passes.
    explicit AnyMap(bool allowEmpty = true) : allowEmpty(allowEmpty) {}
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override;

protected:
    // Member names in ascending order.
    static std::vector<std::string> SortedKeys(const Json::Value& object);

private:
    bool allowEmpty;
};

template <class T>
class Map : public AnyMap {
public:
    Map(bool allowEmpty, T valueType) : AnyMap(allowEmpty), valueType(std::move(valueType)) {}
    bool Check(const std::string& name, const Json::Value& value, Context& context) const override
    {
        if (!AnyMap::Check(name, value, context))
            return false;
        Context::Child child(context, name);
        for (const std::string& key : SortedKeys(value)) {
            if (!context.Ok())
                break;
            // Each value is checked under the name "key: " plus its key, e.g. "key: a", and the
            // loop stops after the first value that records a text.
            valueType.Check("key: " + key, value[key], context);
        }
        return context.Ok();
    }

private:
    T valueType;
};

// ---- members of an object -------------------------------------------------

class AnyMember {
public:
    AnyMember(std::string displayName, std::string key, bool optional)
        : displayName(std::move(displayName)), key(std::move(key)), optional(optional)
    {
    }
    virtual ~AnyMember() = default;
    // forceOptional lets a caller excuse a missing key regardless of the member's own flag.
    virtual bool Check(const Json::Value& object, Context& context, bool forceOptional) const;

protected:
    // The member's value, or null when the object has no such member.
    const Json::Value* Find(const Json::Value& object) const;

    const std::string displayName;
    const std::string key;
    bool optional;
};

template <class T>
class Member : public AnyMember {
public:
    Member(std::string displayName, std::string key, bool optional, T type)
        : AnyMember(std::move(displayName), std::move(key), optional), type(std::move(type))
    {
    }
    bool Check(const Json::Value& object, Context& context, bool forceOptional) const override
    {
        // The missing-key test records regardless of earlier errors. The type check then runs only
        // if the whole context is still clean, and an absent member that was excused passes as
        // true.
        AnyMember::Check(object, context, forceOptional);
        if (!context.Ok())
            return false;
        const Json::Value* value = Find(object);
        if (!value)
            return true;
        return type.Check(displayName, *value, context);
    }

private:
    T type;
};

// ---- members of a whole command message -----------------------------------

class CmdMember {
public:
    virtual ~CmdMember() = default;
    virtual bool Check(const Json::Value& message, Context& context) const = 0;
};

class Command : public CmdMember {
public:
    explicit Command(std::string name) : name(std::move(name)) {}
    bool Check(const Json::Value& message, Context& context) const override;

private:
    std::string name;
};

class Tag : public CmdMember {
public:
    bool Check(const Json::Value& message, Context& context) const override;
};

class Error : public CmdMember {
public:
    // Throws std::invalid_argument("valid and invalid sets overlap").
    Error(std::set<std::string> valid, std::set<std::string> invalid);
    // Checks the "err" string against the two sets; an empty set puts no condition on it.
    bool Check(const Json::Value& message, Context& context) const override;

private:
    std::set<std::string> valid;
    std::set<std::string> invalid;
};

template <class T>
class Param : public CmdMember {
public:
    // Adapts a Member to the message level, always with forceOptional false.
    explicit Param(Member<T> member) : member(std::move(member)) {}
    bool Check(const Json::Value& message, Context& context) const override
    {
        return member.Check(message, context, false);
    }

private:
    Member<T> member;
};

// The schema of one command: "cmd" and "tag" first, then what is added.
class Schema {
public:
    explicit Schema(std::string command);

    // Wraps the type in a Member and then a Param. optional defaults to false, so an added key is
    // required unless stated. Returns *this so calls chain.
    template <class T>
    Schema& Add(T type, std::string displayName, std::string key, bool optional = false)
    {
        members.push_back(std::make_shared<Param<T>>(
            Member<T>(std::move(displayName), std::move(key), optional, std::move(type))));
        return *this;
    }
    // For CmdMembers such as Error that are not tied to a single keyed value.
    Schema& Add(std::shared_ptr<CmdMember> member)
    {
        members.push_back(std::move(member));
        return *this;
    }

    const std::string& Name() const { return command; }
    const std::vector<std::shared_ptr<CmdMember>>& Members() const { return members; }

private:
    std::string command;
    std::vector<std::shared_ptr<CmdMember>> members;
};

// The ordered texts of everything in the message that does not conform.
std::vector<std::string> CollectErrors(const Json::Value& message, const Schema& schema);

} // namespace tarnwick::protocolv3::validate
