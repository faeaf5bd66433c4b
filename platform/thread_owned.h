// Per-thread objects made on a thread's first use and destroyed at its end.
#ifndef ZUVST_PLATFORM_THREAD_OWNED_H
#define ZUVST_PLATFORM_THREAD_OWNED_H

#include <pthread.h>

#include <new>

namespace zuvst::platform {

// The object of type T that belongs to the calling thread, made on first use; nullptr when
// it cannot be made. It goes at the thread's end through a thread-specific key: a thread_local with a
// destructor would be registered on first use under the dynamic loader's lock, which a plug-in stuck in
// its library's initialisation holds for good, and the thread would wait for that load without end.
template <class T> class ThreadOwned {
public:
    static T* Get()
    {
        if (!t_object) {
            t_object = new (std::nothrow) T();
            if (t_object) ::pthread_setspecific(Key(), t_object);
        }
        return t_object;
    }
    // The calling thread's object if it has one; nothing is made.
    static T* Find() { return t_object; }

private:
    static pthread_key_t Key()
    {
        static const pthread_key_t key = [] {
            pthread_key_t k {};
            ::pthread_key_create(&k, [](void* object) {
                t_object = nullptr; // a later use at this thread's end makes a fresh one, freed in turn
                delete static_cast<T*>(object);
            });
            return k;
        }();
        return key;
    }
    static inline thread_local T* t_object = nullptr;
};

} // namespace zuvst::platform

#endif
