#include "libs/testing/release_server/release_server.h"

namespace vodozarezuv::updater::release_server {

Route Route::ok(std::string body) {
  Route r;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Route Route::status_only(int status) {
  Route r;
  r.status = status;
  return r;
}

Route Route::redirect(const std::string& location, int status) {
  Route r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

ReleaseServer::ReleaseServer(const zvk_testing::pki::ServerCert& cert)
    : server_(cert, [this](const zvk_testing::http::Request& request) { return answer(request); }) {}

void ReleaseServer::set(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string ReleaseServer::connect_to(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

zvk_testing::http::Response ReleaseServer::answer(const zvk_testing::http::Request& request) {
  Route route = Route::status_only(404);
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(request.target); it != routes_.end()) route = it->second;
  }
  zvk_testing::http::Response response;
  response.status = route.status;
  response.headers = route.headers;
  response.shared_body = route.body;
  response.piece_size = route.piece_size;
  response.piece_delay = route.piece_delay;
  return response;
}

}  // namespace vodozarezuv::updater::release_server
