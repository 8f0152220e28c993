# The Windows build's dependencies beyond the toolchain's own: Boost's headers through a
# directory holding only boost/ (the host's /usr/include must stay off the path), Boost.JSON
# compiled from its sources as one translation unit, and the system libraries Asio needs.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${TESSAL_WINDOWS_DEPS}/boost-include)
# Windows 10 and later; windows.h without winsock.h (Asio brings winsock2.h) and without the
# min and max macros.
# Asio picks its threads, mutexes and events from whether pthread.h came before its own headers,
# which with the posix thread model any standard header brings; left to each file, two files could
# build one io_context with different layouts. Every file takes the pthread kind.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                    BOOST_ASIO_HAS_PTHREADS=1)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(tessal_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json.cc)
target_link_libraries(tessal_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS tessal_boost_json)
