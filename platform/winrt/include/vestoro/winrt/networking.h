// Sockets and streams of the stand-in Windows Runtime: HostName,
// StreamSocket (connect, its two streams, Close through IClosable) and the
// DataReader / DataWriter over those streams, whose text encoding is UTF-8.
//
// Closing a socket (Close, or releasing the StreamSocket's last reference):
// a pending LoadAsync completes with HRESULT_OPERATION_ABORTED (0x800703E3);
// later LoadAsync, StoreAsync and ConnectAsync calls fail with RO_E_CLOSED.
// A second Close succeeds and does nothing.
#pragma once

#include "vestoro/winrt/foundation.h"

namespace vestoro::winrt {

struct IHostName : IInspectable {
    static constexpr IID iid = make_guid("21E14B77-5BA0-40E9-B9FB-1EE84E15494E");
    virtual HRESULT get_RawName(HSTRING* raw_name) = 0;

protected:
    ~IHostName() = default;
};

struct IInputStream : IInspectable {
    static constexpr IID iid = make_guid("A7ADDB55-C076-4E8B-B3B1-59D2AA3C81B9");

protected:
    ~IInputStream() = default;
};

struct IOutputStream : IInspectable {
    static constexpr IID iid = make_guid("8E65B158-F46C-45E6-9B84-37A946A37316");

protected:
    ~IOutputStream() = default;
};

// Created by RoActivateInstance("Windows.Networking.Sockets.StreamSocket");
// the object also answers IClosable.
struct IStreamSocket : IInspectable {
    static constexpr IID iid = make_guid("A791B9F5-6A44-4480-B8A0-75FBE91932F8");
    // The streams exist once the socket has connected; before that
    // E_ILLEGAL_METHOD_CALL.
    virtual HRESULT get_InputStream(IInputStream** stream) = 0;
    virtual HRESULT get_OutputStream(IOutputStream** stream) = 0;
    // Connects to a remote host and service, with no protection level.
    // A second connect on a socket fails with E_ILLEGAL_METHOD_CALL.
    virtual HRESULT ConnectAsync(IHostName* remote_host, HSTRING remote_service_name,
                                 IAsyncAction** action) = 0;

protected:
    ~IStreamSocket() = default;
};

enum class InputStreamOptions : std::uint32_t { None = 0, Partial = 1, ReadAhead = 2 };

using DataReaderLoadOperation = IAsyncOperation<UINT32>;
using DataWriterStoreOperation = IAsyncOperation<UINT32>;

struct IDataReader : IInspectable {
    static constexpr IID iid = make_guid("81AEC66E-D47F-4FE6-917E-F63DB5CDAB27");
    virtual HRESULT put_InputStreamOptions(InputStreamOptions options) = 0;
    // Loads up to `count` bytes from the stream into the reader and yields
    // how many it loaded. With Partial it completes as soon as at least one
    // byte is there; without, once `count` bytes are there. At the end of
    // the stream it yields 0. One load at a time (a second pending one
    // fails with E_ILLEGAL_METHOD_CALL).
    virtual HRESULT LoadAsync(UINT32 count, DataReaderLoadOperation** operation) = 0;
    // Reads `byte_count` loaded bytes as UTF-8 text. More than is loaded
    // fails with E_BOUNDS. Bytes that are not well-formed UTF-8 (a sequence
    // cut at the end included) fail with HRESULT_NO_UNICODE_TRANSLATION
    // (0x80070459) and nothing is consumed.
    virtual HRESULT ReadString(UINT32 byte_count, HSTRING* value) = 0;

protected:
    ~IDataReader() = default;
};

// Reached through RoGetActivationFactory("Windows.Storage.Streams.DataReader").
struct IDataReaderFactory : IInspectable {
    static constexpr IID iid = make_guid("1A752670-59FF-4304-AB1F-107E9F3CCB43");
    virtual HRESULT CreateDataReader(IInputStream* input_stream, IDataReader** reader) = 0;

protected:
    ~IDataReaderFactory() = default;
};

struct IDataWriter : IInspectable {
    static constexpr IID iid = make_guid("4201B1DE-96C8-4407-9654-D5E196D1EDCA");
    // Appends the string as UTF-8 to the writer's buffer (unpaired
    // surrogates become U+FFFD); `byte_count` receives the bytes appended.
    virtual HRESULT WriteString(HSTRING value, UINT32* byte_count) = 0;
    // Sends the buffered bytes and yields how many were sent. On a closed
    // socket it fails with RO_E_CLOSED; on a link the instrument ended, the
    // operation fails with HRESULT_CONNECTION_RESET.
    virtual HRESULT StoreAsync(DataWriterStoreOperation** operation) = 0;

protected:
    ~IDataWriter() = default;
};

// Reached through RoGetActivationFactory("Windows.Storage.Streams.DataWriter").
struct IDataWriterFactory : IInspectable {
    static constexpr IID iid = make_guid("23CB9D2A-A37B-4A12-A898-AC9C6D41190A");
    virtual HRESULT CreateDataWriter(IOutputStream* output_stream, IDataWriter** writer) = 0;

protected:
    ~IDataWriterFactory() = default;
};

}  // namespace vestoro::winrt
