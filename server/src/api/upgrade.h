// What a WebSocket handler receives when the HTTP connection is handed over:
// the socket, the original request as Beast parsed it, and any bytes already
// read past it. Only the HTTP server and the hub include this (Beast inside).
#pragma once
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace pelnik::api {

struct UpgradeSocket {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  boost::beast::flat_buffer buffer;
};

}  // namespace pelnik::api
