# The WebSocket client: Boost.Beast and Boost.Asio, header-only (libboost-dev).
find_package(Boost 1.74 REQUIRED)
target_link_libraries(tarvo_platform PUBLIC Boost::headers)
