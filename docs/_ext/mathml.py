"""Formulas as MathML, written into the pages when they are built.

The browser typesets MathML itself, so a page with formulas loads no script
and no font and needs no network.  The conversion from the TeX of a `:math:`
role or a `.. math::` directive is latex2mathml's; it is imported when the
first formula is written, so that the other builders (doctest, say) do not
need it.
"""
from docutils import nodes
from sphinx.errors import ExtensionError


def _convert(tex, display):
    try:
        from latex2mathml.converter import convert
    except ImportError:
        raise ExtensionError("the manual's formulas need latex2mathml "
                             "(pip install latex2mathml, listed in tests/requirements.txt)")
    return convert(tex, display=display)


def visit_math(self, node):
    self.body.append(self.starttag(node, "span", "", CLASS="math"))
    self.body.append(_convert(node.astext(), "inline"))
    self.body.append("</span>")
    raise nodes.SkipNode


def visit_math_block(self, node):
    self.body.append(self.starttag(node, "div", "", CLASS="math"))
    if node.get("number"):
        self.body.append('<span class="eqno">(%s)</span>' % node["number"])
    # a blank line separates two formulas of one directive
    for part in node.astext().split("\n\n"):
        self.body.append(_convert(part.strip(), "block"))
    self.body.append("</div>\n")
    raise nodes.SkipNode


def setup(app):
    app.add_html_math_renderer("mathml", (visit_math, None), (visit_math_block, None))
    return {"parallel_read_safe": True, "parallel_write_safe": True}
