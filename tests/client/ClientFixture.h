#pragma once

// A started event loop and a stand-in daemon for every test; the library is stopped after each.

#include "../rpc/LogCapture.h"
#include "FakeDaemon.h"
#include "KivClient.h"
#include "runtime/MainEventLoop.h"
#include "kiv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

inline const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

template <class T>
QByteArray enc(const T& value)
{
    return fake::encode(value);
}

class ClientWithDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kiv::MainEventLoop::startThread();
        qputenv("KIV_IPC_CONN_TRIES", "2");
    }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }

    void SetUp() override { daemon = fake::FakeDaemon::start(); }
    void TearDown() override
    {
        if (kiv::KivClient::get())
            kiv_exit();
        kiv_set_pre_init(kiv::default_kiv_pre_init);
        kiv_set_post_exit(kiv::default_kiv_post_exit);
        fake::FakeDaemon::stop(daemon);
    }

    void start()
    {
        kiv_client_attr_t attr{};
        ASSERT_EQ(kiv_init2(u("test"), u("1.0"), &attr), 0);
    }

    static uint32_t subId() { return kiv::KivClient::get()->getClientSession().getId(); }

    // Events and answers share the connection: once an answer is back, the events sent before it
    // have been received. Events a calling thread read reach the event-loop thread in one queued
    // turn and a pushed event's handler runs in a turn that one queues: two passes through that
    // thread's queue see both done.
    static void syncEvents()
    {
        ASSERT_EQ(kiv_session_destroy(0), 0);
        struct Nothing : kiv::MainEventLoop::Runnable {
            void run() override {}
        } nothing;
        kiv::MainEventLoop::runInEventLoopThread(nothing);
        kiv::MainEventLoop::runInEventLoopThread(nothing);
    }

    fake::FakeDaemon* daemon = nullptr;
};

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
