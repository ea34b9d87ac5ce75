#pragma once
// The record of one statistics sample, and its log form.
#include <string>

#include "backend/containers/containers.hpp"
#include "libs/docker/docker.hpp"

namespace qarn::containers::detail {

// The record of one statistics sample of container ct.
ContainerStats compute_stats(const docker::Container& ct, const docker::Stats& sample, const LabelList& labels);

// The record in braces, each field as name:value ("{ContainerID:c1 Name:/web ... Label:[[a 1]]}").
std::string fields_text(const ContainerStats& s);

}  // namespace qarn::containers::detail
