// Memory for key material: page-aligned, locked against swapping, left out of core
// dumps, and wiped before it is given back.
#pragma once

#include <cstddef>

void* locked_alloc(size_t size);
void locked_free(void* p, size_t size);

// An object of type T in locked memory, zeroed at birth and wiped at death.
template <typename T>
class LockedBox {
public:
    LockedBox() : p_(static_cast<T*>(locked_alloc(sizeof(T)))) {
        if (p_) new (p_) T{};
    }
    ~LockedBox() {
        if (p_) {
            p_->~T();
            locked_free(p_, sizeof(T));
        }
    }
    LockedBox(const LockedBox&) = delete;
    LockedBox& operator=(const LockedBox&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};
