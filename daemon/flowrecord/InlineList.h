#pragma once

// A list that keeps its first N elements inside itself and moves to the heap only past them.
// The record codec builds one record per set and one set of each kind per message, so a
// message is decoded or built without an allocation for its lists. The interface is the part
// of std::vector the codec and its callers use.
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kiv {

template <class T, size_t N>
class InlineList {
    static_assert(N > 0, "an inline list keeps at least one element in place");

public:
    using value_type = T;
    using size_type = size_t;
    using iterator = T*;
    using const_iterator = const T*;

    InlineList() = default;
    InlineList(const InlineList& other)
    {
        reserve(other._size);
        for (const T& item : other)
            new (_data + _size++) T(item);
    }
    InlineList(InlineList&& other) noexcept(std::is_nothrow_move_constructible_v<T>) { take(std::move(other)); }
    ~InlineList() { release(); }

    InlineList& operator=(const InlineList& other)
    {
        if (this != &other) {
            clear();
            reserve(other._size);
            for (const T& item : other)
                new (_data + _size++) T(item);
        }
        return *this;
    }
    InlineList& operator=(InlineList&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
        if (this != &other) {
            release();
            take(std::move(other));
        }
        return *this;
    }

    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    size_t capacity() const { return _capacity; }

    T& operator[](size_t i) { return _data[i]; }
    const T& operator[](size_t i) const { return _data[i]; }
    T& front() { return _data[0]; }
    const T& front() const { return _data[0]; }
    T& back() { return _data[_size - 1]; }
    const T& back() const { return _data[_size - 1]; }
    T* data() { return _data; }
    const T* data() const { return _data; }

    iterator begin() { return _data; }
    iterator end() { return _data + _size; }
    const_iterator begin() const { return _data; }
    const_iterator end() const { return _data + _size; }

    void reserve(size_t n)
    {
        if (n > _capacity)
            regrow(n);
    }

    // The new element is built before the old ones move, so an argument may be one of them.
    template <class... Args>
    T& emplace_back(Args&&... args)
    {
        if (_size < _capacity)
            return *new (_data + _size++) T(std::forward<Args>(args)...);
        const size_t capacity = _capacity * 2;
        T* room = std::allocator<T>().allocate(capacity);
        try {
            new (room + _size) T(std::forward<Args>(args)...);
        } catch (...) {
            std::allocator<T>().deallocate(room, capacity);
            throw;
        }
        moveInto(room, capacity);
        return _data[_size++];
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }

    void pop_back() { _data[--_size].~T(); }
    void clear()
    {
        while (_size > 0)
            pop_back();
    }

private:
    T* inlineData() { return std::launder(reinterpret_cast<T*>(_inline)); }
    bool onHeap() const { return _capacity > N; }

    void regrow(size_t capacity)
    {
        T* room = std::allocator<T>().allocate(capacity);
        moveInto(room, capacity);
    }
    // Moves every element into `room` and makes it the storage.
    void moveInto(T* room, size_t capacity)
    {
        for (size_t i = 0; i < _size; ++i) {
            new (room + i) T(std::move(_data[i]));
            _data[i].~T();
        }
        if (onHeap())
            std::allocator<T>().deallocate(_data, _capacity);
        _data = room;
        _capacity = capacity;
    }
    void release()
    {
        clear();
        if (onHeap())
            std::allocator<T>().deallocate(_data, _capacity);
        _data = inlineData();
        _capacity = N;
    }
    // Into an empty list in its inline room: heap storage is taken over, inline elements move.
    void take(InlineList&& other)
    {
        if (other.onHeap()) {
            _data = other._data;
            _size = other._size;
            _capacity = other._capacity;
            other._data = other.inlineData();
            other._size = 0;
            other._capacity = N;
            return;
        }
        for (size_t i = 0; i < other._size; ++i)
            new (_data + _size++) T(std::move(other._data[i]));
        other.clear();
    }

    alignas(T) unsigned char _inline[N * sizeof(T)];
    T* _data = inlineData();
    size_t _size = 0;
    size_t _capacity = N;
};

} // namespace kiv
