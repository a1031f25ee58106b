// The "On this page" list of a page's headings, which pkgdown.js builds with
// Toc.init({$nav, $scope}). pkgdown's template loads bootstrap-toc for it from a CDN; this is
// the same markup (nested ul.nav.navbar-nav of a.nav-link) made here, so the site needs no
// network.
window.Toc = {
  init: function (options) {
    var $nav = options.$nav;
    if (!$nav || !$nav.length) return;
    var $root = $('<ul class="nav navbar-nav"></ul>');
    var stack = [{ level: 0, $list: $root }];
    options.$scope.each(function () {
      var heading = this;
      if ($(heading).data('toc-skip') !== undefined) return;
      if (!heading.id) {
        heading.id = $(heading).text().trim().toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
      }
      var level = Number(heading.tagName.substring(1));
      while (stack.length > 1 && stack[stack.length - 1].level >= level) stack.pop();
      var $parent = stack[stack.length - 1];
      if ($parent.$item && !$parent.$list) {
        $parent.$list = $('<ul class="nav navbar-nav"></ul>').appendTo($parent.$item);
      }
      var $item = $('<li></li>').appendTo($parent.$list);
      $('<a class="nav-link"></a>').attr('href', '#' + heading.id)
        .text($(heading).data('toc-text') || $(heading).text()).appendTo($item);
      stack.push({ level: level, $item: $item, $list: null });
    });
    $nav.append($root);
  }
};
