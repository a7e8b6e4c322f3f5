// The views of a run: readable text (printed as the boot goes), report.json,
// report.html and the timeline in the Trace Event format. Each only presents a
// RunModel; none of them runs anything.
#pragma once

#include "RunModel.h"

#include "Simulator/Core/Trace.h"

#include <nlohmann/json.hpp>

#include <string>

namespace boardsim {

// The text report, one section at a time, in the order the boot reaches them.
namespace text {
std::string Header(const RunModel &M);
std::string PeiModules(const RunModel &M, const std::string &Phase);
std::string PeiConsumer(const RunModel &M);
std::string Dxe(const RunModel &M);
std::string DxeConsumer(const RunModel &M);
std::string ReadyToBoot(const RunModel &M);
std::string Smis(const RunModel &M);
std::string Sleep(const RunModel &M);
std::string S3Replay(const RunModel &M);
std::string Summary(const RunModel &M);
} // namespace text

nlohmann::json ReportJson(const RunModel &M);
// A view as the file holds it: every string valid UTF-8 (a byte that is not becomes
// U+FFFD), so no name an image or a path carries can stop the report being written.
std::string JsonText(const nlohmann::json &J, int Indent = -1);

// One self-contained page: inline CSS and SVG, the frames as data URIs, one small
// script for the frame player (and the page's self-check that the browser test reads).
std::string ReportHtml(const RunModel &M);

// Trace Event JSON (chrome://tracing, Perfetto): a process per phase, a thread per
// module, a complete event per span and an instant event per hardware access.
nlohmann::json TimelineJson(const RunModel &M, const sim::Trace &Trace);

} // namespace boardsim
