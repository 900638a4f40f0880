/*
 * Builds the HTML landing page once and then answers requests from the stored text. NewLandingPage
 * fills the list items and the page template and returns a handler that owns the finished string;
 * WithStatus consumes that handler and gives back one that also holds a ReadingStatus and the
 * offset where its section belongs. ServeHTTP then sends either the stored page alone or its two
 * halves with a freshly rendered section between them. ServeHTTP leaves page and offset unchanged
 * and needs no lock of its own, since ReadingStatus guards the changing part.
 */
#include "internal/server/landpage.h"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <string_view>
#include <utility>

namespace corvath::server {
namespace {

// The built-in style sheet. It holds two rule sets for the same selectors:
// the first gives one-time entrance animations, the second, later and so
// winning, replaces them with looping ones.
constexpr std::string_view kDefaultCSS = R"css(
		/* Base layout: one centred column on a diagonal blue gradient, whose
		   colours slowly shift from side to side. */
		* {
			box-sizing: border-box;
		}

		html, body {
			height: 100%;
		}

		body {
			margin: 0;
			padding: 40px 20px;
			min-height: 100vh;
			display: flex;
			flex-direction: column;
			align-items: center;
			justify-content: center;
			font-family: Arial, Helvetica, sans-serif;
			font-size: 18px;
			line-height: 1.5;
			color: #ffffff;
			text-align: center;
			background: linear-gradient(135deg, #6e7dff 0%, #00b5e2 100%);
			background-size: 200% 200%;
			background-attachment: fixed;
		}

		/* Two soft light discs behind the content. */
		body::before,
		body::after {
			content: "";
			position: fixed;
			z-index: -1;
			border-radius: 50%;
			background: rgba(255, 255, 255, 0.08);
			pointer-events: none;
		}

		body::before {
			width: 420px;
			height: 420px;
			top: -140px;
			left: -120px;
		}

		body::after {
			width: 320px;
			height: 320px;
			bottom: -120px;
			right: -80px;
		}

		::selection {
			background: rgba(255, 255, 255, 0.85);
			color: #3f5bd9;
		}

		h1 {
			position: relative;
			margin: 0 0 40px;
			font-size: 56px;
			font-weight: 700;
			letter-spacing: 2px;
			text-shadow: 0 4px 12px rgba(0, 0, 0, 0.25), 0 1px 2px rgba(0, 0, 0, 0.2);
			animation: fadeInDown 0.8s ease-out both;
		}

		h1::after {
			content: "";
			display: block;
			width: 72px;
			height: 4px;
			margin: 14px auto 0;
			border-radius: 2px;
			background: rgba(255, 255, 255, 0.8);
			box-shadow: 0 2px 8px rgba(0, 0, 0, 0.15);
			animation: growLine 0.8s ease-out 0.4s both;
		}

		ul {
			list-style: none;
			margin: 0 auto;
			padding: 0;
			width: 100%;
			max-width: 600px;
		}

		li {
			margin: 16px 0;
			padding: 18px 24px;
			background: rgba(255, 255, 255, 0.15);
			border: 1px solid rgba(255, 255, 255, 0.3);
			border-radius: 16px;
			box-shadow: 0 8px 24px rgba(0, 0, 0, 0.12);
			backdrop-filter: blur(6px);
			transition: transform 0.3s ease, box-shadow 0.3s ease, background 0.3s ease;
			animation: fadeInUp 0.8s ease-out 0.2s both;
		}

		li:nth-child(2) {
			animation-delay: 0.35s;
		}

		li:nth-child(3) {
			animation-delay: 0.5s;
		}

		li:hover,
		li:focus-within {
			transform: translateY(-6px) scale(1.04);
			background: rgba(255, 255, 255, 0.25);
			box-shadow: 0 14px 32px rgba(0, 0, 0, 0.2);
		}

		a {
			display: inline-block;
			padding: 10px 28px;
			color: #ffffff;
			font-weight: 700;
			text-decoration: none;
			border-radius: 999px;
			background: rgba(255, 255, 255, 0.2);
			border: 2px solid rgba(255, 255, 255, 0.6);
			transition: background 0.3s ease, color 0.3s ease, transform 0.3s ease;
		}

		a:hover,
		a:focus-visible {
			background: #ffffff;
			color: #3f5bd9;
			transform: scale(1.06);
			outline: none;
		}

		a:active {
			transform: scale(0.97);
		}

		a::after {
			content: "\2192";
			display: inline-block;
			margin-left: 10px;
			transition: transform 0.3s ease;
		}

		a:hover::after,
		a:focus-visible::after {
			transform: translateX(4px);
		}

		.version {
			display: inline-block;
			margin: 36px 0 0;
			padding: 6px 16px;
			font-size: 14px;
			letter-spacing: 1px;
			border-radius: 999px;
			background: rgba(0, 0, 0, 0.12);
			opacity: 0.85;
			transition: opacity 0.3s ease;
		}

		.version:hover {
			opacity: 1;
		}

		@media (max-width: 768px) {
			body {
				padding: 24px 12px;
				font-size: 16px;
			}

			h1 {
				font-size: 38px;
				margin-bottom: 20px;
			}

			ul {
				max-width: 100%;
			}

			li {
				margin: 12px 0;
				padding: 14px 16px;
			}

			a {
				padding: 8px 20px;
			}
		}

		@media (max-width: 480px) {
			h1 {
				font-size: 30px;
				letter-spacing: 1px;
			}

			li {
				padding: 12px;
			}

			a {
				display: block;
			}
		}

		@keyframes fadeInDown {
			from {
				opacity: 0;
				transform: translateY(-30px);
			}
			to {
				opacity: 1;
				transform: translateY(0);
			}
		}

		@keyframes fadeInUp {
			from {
				opacity: 0;
				transform: translateY(30px);
			}
			to {
				opacity: 1;
				transform: translateY(0);
			}
		}

		@keyframes growLine {
			from {
				width: 0;
				opacity: 0;
			}
			to {
				width: 72px;
				opacity: 1;
			}
		}

		/* Looping motion: these rules come later and replace every entrance
		   animation above, so nothing waits hidden for an animation to run. */
		body {
			animation: gradientShift 12s ease infinite;
		}

		body::before,
		body::after {
			animation: drift 14s ease-in-out infinite;
		}

		h1 {
			animation: bounce 3s ease-in-out infinite;
		}

		h1::after {
			animation: glow 3s ease-in-out infinite;
		}

		li {
			animation: float 6s ease-in-out infinite;
		}

		li:nth-child(2) {
			animation-delay: 1.5s;
		}

		li:nth-child(3) {
			animation-delay: 3s;
		}

		li:hover,
		li:focus-within {
			animation-play-state: paused;
		}

		a {
			animation: pulse 2.5s ease-in-out infinite;
		}

		a:hover,
		a:focus-visible {
			animation: none;
		}

		@keyframes gradientShift {
			0% {
				background-position: 0% 50%;
			}
			50% {
				background-position: 100% 50%;
			}
			100% {
				background-position: 0% 50%;
			}
		}

		@keyframes bounce {
			0%, 100% {
				transform: translateY(0);
			}
			50% {
				transform: translateY(-10px);
			}
		}

		/* The float moves the card with translate, so that the hover
		   transform above still lifts and grows it while it floats. */
		@keyframes float {
			0%, 100% {
				translate: 0 0;
			}
			50% {
				translate: 0 -6px;
			}
		}

		@keyframes drift {
			0%, 100% {
				translate: 0 0;
			}
			50% {
				translate: 40px 30px;
			}
		}

		@keyframes glow {
			0%, 100% {
				box-shadow: 0 2px 8px rgba(0, 0, 0, 0.15);
			}
			50% {
				box-shadow: 0 0 16px rgba(255, 255, 255, 0.9);
			}
		}

		@keyframes pulse {
			0%, 100% {
				box-shadow: 0 0 0 0 rgba(255, 255, 255, 0.45);
			}
			50% {
				box-shadow: 0 0 0 8px rgba(255, 255, 255, 0);
			}
		}

		@media (max-width: 768px) {
			h1 {
				animation-duration: 4s;
			}

			li:hover,
			li:focus-within {
				transform: translateY(-4px) scale(1.02);
			}
		}

		@media (prefers-reduced-motion: reduce) {
			body::before, body::after, h1, h1::after, li, a {
				animation: none;
			}

			li, a {
				transition: none;
			}
		}
	
)css";

// The page; values go in as they are, without HTML escaping, so a caller may
// pass markup on purpose. The tabs and line breaks around them stay.
constexpr char kPageTemplate[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
	<meta charset="UTF-8">
	<meta name="viewport" content="width=device-width, initial-scale=1.0">
	<link rel="icon" href="/favicon.ico" type="image/x-icon">
	<title>{Name}</title>
	<style>{CSS}</style>
</head>
<body>
	<h1>{Name}</h1>
	<ul>{Links}
	</ul>
	<p class="version">Version: {Version}</p>
</body>
</html>
)html";

// One list item, repeated for each link in order.
constexpr char kLinkTemplate[] = R"html(
		<li><a href="{Address}">{Text}</a></li>)html";

}  // namespace

// Compares the whole path, so "/index.html" gets the 404 too. The method is const and writes to
// res alone, which lets one handler answer overlapping requests; caching rendered text in a member
// would need a lock.
void LandingPageHandler::ServeHTTP(httpserver::Response& res, const httpserver::Request& req) const {
  // "/" is the router's catch-all: every path no other route takes ends here.
  if (req.path != "/") return httpserver::Error(res, "404 page not found", 404);
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=UTF-8");
  // status_ is null until WithStatus has been given a status. The stored page is then already the
  // complete answer, and statusAt_ is not read.
  if (!status_) {
    res.body.assign(landingPage);
    return;
  }
  // Rendered anew for each request, because the ages in the section run from the last reading to
  // the time passed here. Render works on its own snapshot, so a scrape recorded meanwhile cannot
  // change this answer halfway through.
  const std::string section = status_->Render(ReadingStatus::Clock::now());
  // Reserving the sum of both lengths lets the three steps below fill the body without growing it
  // again. With a page of 9000 bytes, an offset of 8900 and a section of 2000, the body takes
  // 8900, then 2000, then the last 100, which makes 11000.
  res.body.reserve(landingPage.size() + section.size());
  res.body.assign(landingPage, 0, statusAt_);
  res.body += section;
  res.body.append(landingPage, statusAt_);
}

// Callable on an rvalue alone, because it moves the page text out of the object it is called on;
// that object must not serve requests afterwards. The result shares ownership of status, so
// scrapes can go on recording into the same object while the page reads it.
LandingPageHandler LandingPageHandler::WithStatus(std::shared_ptr<const ReadingStatus> status) && {
  LandingPageHandler page(std::move(*this));
  // The version paragraph is the template's last; the section goes on the
  // line before it.
  const auto version = page.landingPage.rfind("\n\t<p class=\"version\">");
  // Searching from the end skips the same text in the CSS, name or links, which all come earlier.
  // The offset is that of the line break, so the section lands between the closing list tag and
  // the paragraph. The constructor takes any string; in a page without the paragraph the section
  // goes at the very end.
  page.statusAt_ = version == std::string::npos ? page.landingPage.size() : version;
  page.status_ = std::move(status);
  return page;
}

// Takes its arguments by value so that the strings can be moved into the configuration. Failures
// come back as a Result and not as an exception, and setupHttpServer then ends set-up with that
// error.
errors::Result<LandingPageHandler> NewLandingPage(std::string CSS, std::string Name,
                                                  std::vector<LandingPageLinks> Links, std::string Version) {
  LandingPageConfig config{CSS.empty() ? std::string(kDefaultCSS) : std::move(CSS), std::move(Name),
                           std::move(Links), std::move(Version)};
  try {
    std::string links;
    // The item template begins with its own line break, so items follow each other without a
    // separator, and an empty list leaves just the line break before the closing tag. The style
    // sheet's nth-child delays go by the position in Links.
    for (const auto& link : config.Links)
      fmt::format_to(std::back_inserter(links), kLinkTemplate, fmt::arg("Address", link.Address),
                     fmt::arg("Text", link.Text));
    // The style sheet is full of braces, but it goes in as an argument and fmt parses the template
    // alone, so they come through unchanged. A literal brace added to the template itself would
    // have to be doubled.
    return LandingPageHandler(fmt::format(kPageTemplate, fmt::arg("Name", config.Name), fmt::arg("CSS", config.CSS),
                                          fmt::arg("Links", links), fmt::arg("Version", config.Version)));
  } catch (const std::exception& e) {
    return errors::Fail(std::string("landingPage: ") + e.what());
  }
}

}  // namespace corvath::server
