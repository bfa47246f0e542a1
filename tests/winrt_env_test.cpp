// The simulated instrument that the running program finds without any test
// code: devices come from the file that VESTORO_SIM_DEVICES names, read at
// the layer's first use. This program writes that file (with the port of
// its own loopback server) before it makes its first platform call.
#include "winrt_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace winrt_test;

TEST(SimulatedInstrumentFromEnvironment, IsListedWatchedAndConnected) {
    const char* path = std::getenv(sim::kDevicesEnvVar);
    ASSERT_NE(path, nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    {
        std::ofstream f(path, std::ios::trunc);
        f << R"({"devices": [{"name": "Sim station", "endpoint": "127.0.0.1:)" << ntohs(a.sin_port) << R"("}]})";
    }

    // Listed among the paired devices.
    auto bt = factory<winrt::IBluetoothDeviceStatics>(winrt::kBluetoothDeviceClass);
    HString selector;
    ASSERT_EQ(bt->GetDeviceSelectorFromPairingState(true, selector.put()), winrt::S_OK);
    auto di = factory<winrt::IDeviceInformationStatics>(winrt::kDeviceInformationClass);
    ComPtr<winrt::IAsyncOperation<winrt::DeviceInformationCollection*>> op;
    ASSERT_EQ(di->FindAllAsync(selector.get(), op.put()), winrt::S_OK);
    auto found = await_blocking(op);
    ASSERT_TRUE(found.result && *found.result);
    ComPtr<winrt::IDeviceInformation> info;
    ASSERT_EQ((*found.result)->GetAt(0, info.put()), winrt::S_OK);
    HString id, name;
    info->get_Id(id.put());
    info->get_Name(name.put());
    EXPECT_EQ(id.view(), u"BluetoothSim#0");
    EXPECT_EQ(name.view(), u"Sim station");

    // A started watcher reports it twice.
    ComPtr<winrt::IDeviceWatcher> w;
    ASSERT_EQ(di->CreateWatcher(selector.get(), nullptr, w.put()), winrt::S_OK);
    auto h = ComPtr<UpdatedHandler>::attach(new UpdatedHandler);
    winrt::EventRegistrationToken t{};
    ASSERT_EQ(w->add_Updated(h.get(), &t), winrt::S_OK);
    ASSERT_EQ(w->Start(), winrt::S_OK);
    ASSERT_TRUE(h->wait_calls(2));
    EXPECT_EQ(h->ids(), (std::vector<std::u16string>{u"BluetoothSim#0", u"BluetoothSim#0"}));

    // Its serial-port service is the loopback endpoint.
    auto c = connect(id.view());
    ASSERT_TRUE(c);
    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(write_and_store(c->writer, "\r\n"));
    char buf[2];
    ASSERT_EQ(::recv(conn, buf, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(buf, 2), "\r\n");
    ASSERT_EQ(::send(conn, "OK", 2, 0), 2);
    std::string got;
    while (got.size() < 2) {
        auto r = load_and_read(c->reader, 20);
        ASSERT_TRUE(r.loaded && *r.loaded > 0);
        got += r.text;
    }
    EXPECT_EQ(got, "OK");

    c->socket.as<winrt::IClosable>()->Close();
    ::close(conn);
    ::close(listener);
    w->Stop();
    w.reset();
    sim::reset();
}
