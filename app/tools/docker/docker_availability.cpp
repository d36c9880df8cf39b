/*
 * Caches a coroutine probe's answer: available() awaits the probe while m_answer is empty and
 * stores the result, false included. An exception from the probe stores nothing, so the next call
 * asks again.
 */
#include "tools/docker/docker_availability.h"

#include "tools/process_runner.h"

namespace kv {

namespace {

QCoro::Task<bool> dockerOnToolPath()
{
    const auto path = co_await which(QStringLiteral("docker"));
    co_return path.has_value();
}

} // namespace

std::shared_ptr<DockerAvailability> DockerAvailability::instance()
{
    static const auto shared = std::make_shared<DockerAvailability>(&dockerOnToolPath);
    return shared;
}

DockerAvailability::DockerAvailability(Probe probe) : m_probe(std::move(probe)) {}

QCoro::Task<bool> DockerAvailability::available()
{
    if (m_answer)
        co_return *m_answer;
    const bool found = co_await m_probe();
    // Two first asks at once: the answer stored first stands.
    if (!m_answer)
        m_answer = found;
    co_return *m_answer;
}

} // namespace kv
