#pragma once

#include <string>

/// Base of the objects that can copy their published state from another
/// object of a related type (collections, collection items, components).
///
/// Assign(Source) first lets the target take what it understands; a target
/// that does not know the source asks the source (AssignTo), and when neither
/// knows the other it raises EConvertError "Cannot assign a <source class> to a
/// <target class>". Not thread-safe: the caller owns both objects.
class TPersistent {
public:
    TPersistent() = default;
    TPersistent(const TPersistent&) = delete;
    TPersistent& operator=(const TPersistent&) = delete;
    virtual ~TPersistent();

    /// Copy from Source. Overrides handle the types they know and call the
    /// base for anything else.
    virtual void Assign(const TPersistent& Source);

    /// The class name used in messages (the most-derived C++ class name).
    virtual std::string ClassName() const;

protected:
    /// Copy this object into Dest; the base raises the assign error.
    virtual void AssignTo(TPersistent& Dest) const;
    /// Raises EConvertError "Cannot assign a %s to a %s" (Source may be null: "nil").
    [[noreturn]] void AssignError(const TPersistent* Source) const;
};
