"""The style of the report's HTML page: on a screen 1280 pixels wide every table fits without
sideways scrolling (long cells wrap), and on paper it prints in black on white, a table or a
picture kept on one page where it fits."""

STYLE = """
:root{color-scheme:light}
body{font:15px/1.45 system-ui,sans-serif;color:#1a1a1a;background:#fff;margin:0 auto;
padding:0 1.2rem 2rem;max-width:78rem}
h1{font-size:1.6rem;margin:1rem 0 .2rem}
header p{margin:.2rem 0}
h2{font-size:1.3rem;border-bottom:2px solid #ccc;margin-top:2rem}
h3{font-size:1.1rem;margin:1.4rem 0 .4rem}
h4{font-size:1rem;margin:1rem 0 .3rem}
code{font:13px/1.3 ui-monospace,monospace;overflow-wrap:anywhere}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.1rem 1rem;margin:.4rem 0}
dt{font-weight:600}dd{margin:0;overflow-wrap:anywhere}
table{border-collapse:collapse;margin:.5rem 0 1rem;width:100%;table-layout:auto}
caption{text-align:left;font-weight:600;padding:.2rem 0}
th,td{border:1px solid #bbb;padding:.2rem .4rem;text-align:left;vertical-align:top;
overflow-wrap:break-word}
thead th{background:#eee}
tbody th{font-weight:600;background:#f7f7f7}
table.scaling{font-size:12px;table-layout:fixed}
td.count-bar{width:30%}td.count-bar .bar{display:block;height:.8em;background:#4a7fb5}
table.scaling th,table.scaling td{padding:.15rem .25rem;overflow-wrap:anywhere}
table.facts tbody th{width:1%;white-space:nowrap}
td.verdict{font-weight:700}
td.faster{background:#d8f0d8}td.slower{background:#f6d5d5}
td.equivalent{background:#e4ecf6}td.inconclusive{background:#f8f0cc}
td.untrusted{background:#eee;text-decoration:line-through double}
td.drift{background:#f6d5d5;font-weight:700}
ul.warnings{border-left:4px solid #c60;background:#fdf3e7;padding:.4rem .4rem .4rem 1.6rem}
.quiet{color:#555}
p.pointer{margin:.2rem 0 .8rem;font-weight:600;color:#8a4200}
figure{margin:.5rem 0}
figure svg{display:block;width:100%;height:auto}
figcaption{font-size:13px;color:#444}
@page{margin:1.5cm}
@media print{
body{font:10pt/1.35 serif;max-width:none;padding:0}
h2{break-before:auto;break-after:avoid}h3,h4{break-after:avoid}
table,figure,ul.warnings,dl{break-inside:avoid}
thead{display:table-header-group}
td,th{border-color:#888}
*{print-color-adjust:exact;-webkit-print-color-adjust:exact}
a[href]::after{content:" (" attr(href) ")";font-size:9pt}
}
"""
