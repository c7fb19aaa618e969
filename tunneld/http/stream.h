// Beast's synchronous stream concept over a base::Conn. Internal to this library.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include <iterator>
#include <string>
#include "base/net.h"

namespace velbrook::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast reads at most a buffer's free capacity, so buffers start with this much.
inline constexpr size_t kReadBuffer = 64 * 1024;

class ConnStream {
 public:
  explicit ConnStream(base::Conn& conn) : conn_(conn) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Read(static_cast<char*>(b.data()), b.size());
      if (!n.ok()) {
        if (base::Is(n.error(), base::kEOF)) {
          ec = boost::asio::error::eof;
        } else {
          ec = boost::asio::error::connection_reset;
        }
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Small pieces of one sequence (a header's parts, a chunk's frame) go out in one send.
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = {};
    size_t total = boost::asio::buffer_size(buffers);
    std::string_view out;
    std::string joined;
    auto begin = boost::asio::buffer_sequence_begin(buffers);
    if (std::next(begin) == boost::asio::buffer_sequence_end(buffers)) {
      boost::asio::const_buffer b = *begin;
      out = std::string_view(static_cast<const char*>(b.data()), b.size());
    } else {
      joined.reserve(total);
      for (auto it = begin; it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        joined.append(static_cast<const char*>(b.data()), b.size());
      }
      out = joined;
    }
    if (conn_.WriteAll(out)) {
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    return total;
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  base::Conn& conn() { return conn_; }

 private:
  base::Conn& conn_;
};

}  // namespace velbrook::http
