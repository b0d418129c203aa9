#!/usr/bin/env bash
# Creates the example database of "make shell": a small shop with customers, products, orders
# and order lines, generated deterministically (the same file on every machine), so that joins
# and aggregates have something to show.
#   tools/make_example.sh SHELL DATABASE
set -euo pipefail
shell=$1 db=$2
rm -f "$db" "$db-journal"
awk 'BEGIN {
  seed = 20261231
  srand(1)
  print "BEGIN;"
  print "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, joined TEXT);"
  print "CREATE TABLE products(id INTEGER PRIMARY KEY, name TEXT NOT NULL, category TEXT, price REAL);"
  print "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL, ordered TEXT, status TEXT);"
  print "CREATE TABLE order_items(order_id INTEGER NOT NULL, product_id INTEGER NOT NULL, quantity INTEGER NOT NULL, PRIMARY KEY(order_id, product_id));"
  split("Ada Ben Cleo Dara Eli Fay Gus Hana Ivo Juno Kai Lia Milo Nia Otto Pia Quin Rhea Sol Tove", first, " ")
  split("Abbott Baker Chen Diaz Evans Fox Gray Hale Ito Jones Khan Lund Moss Noor Ortiz Park Quay Reyes Sato Toth", last, " ")
  split("Oslo Lima Pune Kyiv Cork Nice Bern Kobe Perth Quito", cities, " ")
  split("books garden kitchen music outdoor toys", cats, " ")
  split("new paid shipped delivered returned", states, " ")
  for (i = 1; i <= 1000; i++) {
    f = first[rnd(20) + 1]; l = last[rnd(20) + 1]; c = cities[rnd(10) + 1]
    printf "INSERT INTO customers VALUES(%d, %c%s %s%c, %c%s%c, %c20%02d-%02d-%02d%c);\n", i, 39, f, l, 39, 39, c, 39, 39, 18 + rnd(8), 1 + rnd(12), 1 + rnd(28), 39
  }
  for (i = 1; i <= 200; i++) {
    cat = cats[rnd(6) + 1]
    printf "INSERT INTO products VALUES(%d, %c%s item %d%c, %c%s%c, %d.%02d);\n", i, 39, cat, i, 39, 39, cat, 39, 1 + rnd(199), rnd(100)
  }
  for (i = 1; i <= 5000; i++) {
    printf "INSERT INTO orders VALUES(%d, %d, %c2026-%02d-%02d%c, %c%s%c);\n", i, 1 + rnd(1000), 39, 1 + rnd(12), 1 + rnd(28), 39, 39, states[rnd(5) + 1], 39
    n = 1 + rnd(5); p = 1 + rnd(200); step = 1 + rnd(37)
    for (k = 0; k < n; k++) {
      printf "INSERT INTO order_items VALUES(%d, %d, %d);\n", i, (p + k * step) % 200 + 1, 1 + rnd(4)
    }
  }
  print "CREATE INDEX orders_customer ON orders(customer_id);"
  print "CREATE INDEX products_category ON products(category);"
  print "COMMIT;"
}
function rnd(n) { seed = (seed * 1103515245 + 12345) % 2147483648; return int(seed / 65536) % n }
' | "$shell" -bail "$db"
