#pragma once
// The guard through which tests change a settings object: it puts other
// values in the store for its lifetime, then the former ones back, a failed
// assertion included. Guards end in the reverse order of their start, as
// scopes and members do.
template <typename Values, Values& (*store)()>
class ScopedValues {
public:
    explicit ScopedValues(const Values& values) : former_(store()) { store() = values; }
    ~ScopedValues() { store() = former_; }
    ScopedValues(const ScopedValues&) = delete;
    ScopedValues& operator=(const ScopedValues&) = delete;

private:
    Values former_;
};
